# Build-time helpers: the whole tree is compiled twice on every CI run (the
# normal and the sanitizer build), on machines with two cores.

# The Qt (and JSON) headers nearly every file of a Qt target reads, parsed once
# per target instead of once per file. Widgets headers join where the folder
# has found Qt6::Widgets.
function(kestrune_precompile_qt target)
  target_precompile_headers(${target} PRIVATE
    <QByteArray> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QObject> <QPointer> <QSet>
    <QString> <QStringList> <QTimer> <QUrl> <QVariant> <QtConcurrent/QtConcurrent>
    <nlohmann/json.hpp> <chrono> <expected> <functional> <memory> <optional> <vector>)
  if(TARGET Qt6::Widgets)
    target_precompile_headers(${target} PRIVATE <QWidget> <QApplication> <QLabel> <QPushButton>
                                                <QBoxLayout> <QPainter>)
  endif()
  if(TARGET Qt6::Test)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} PRIVATE <QTest> <QSignalSpy> <QTemporaryDir>)
    endif()
  endif()
endfunction()

# One unity translation unit per role folder of TARGET (settings/, queue/,
# ...): the Qt, JSON and standard templates a folder's files share are parsed
# and instantiated once. Files of different folders never share a unit, so
# the file-local helpers of one owner's folder cannot meet another's.
function(kestrune_unity_by_folder target)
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
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
