# Build-time helpers: the whole tree is compiled twice on every CI run (the
# normal and the sanitizer build), on machines with two cores.

# One unity translation unit per role folder of TARGET (settings/, queue/,
# ...): the Qt, JSON and standard templates a folder's files share are parsed
# and instantiated once. Files of different folders never share a unit, so
# the file-local helpers of one owner's folder cannot meet another's.
# With BATCH n, a folder's files go n to a unit, so that a large folder still
# spreads over the cores.
function(kestrune_unity_by_folder target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH relative ${source_dir} ${src})
    get_filename_component(folder ${relative} DIRECTORY)
    if(folder STREQUAL "")
      set(folder top)
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" group)
    if(ARG_BATCH)
      if(NOT DEFINED count_${group})
        set(count_${group} 0)
      endif()
      math(EXPR batch "${count_${group}} / ${ARG_BATCH}")
      math(EXPR count_${group} "${count_${group}} + 1")
      set(group ${group}_${batch})
    endif()
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# Whether any of the libraries given links nlohmann_json itself, or passes it on.
function(kestrune_links_json out)
  set(found OFF)
  foreach(lib IN LISTS ARGN)
    if(lib STREQUAL "nlohmann_json::nlohmann_json")
      set(found ON)
    elseif(TARGET ${lib})
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
      if(deps AND "nlohmann_json::nlohmann_json" IN_LIST deps)
        set(found ON)
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
