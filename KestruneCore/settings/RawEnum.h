// Enumerations that are stored or sent by a fixed text: one table of cases per
// type, and the exact, case-sensitive lookup every such type shares.
#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringView>

namespace kestrune {

// Specialised per enumeration with `static constexpr std::array values` in
// declaration order (which is also the order of allCases).
template <typename E>
struct EnumCases;

template <typename E>
constexpr const auto& allCases() {
  return EnumCases<E>::values;
}

// The case whose rawValue(e) equals `text` exactly; nothing for any other text.
template <typename E>
std::optional<E> fromRawValue(QStringView text) {
  for (E e : EnumCases<E>::values) {
    if (rawValue(e) == text) return e;
  }
  return std::nullopt;
}

}  // namespace kestrune
