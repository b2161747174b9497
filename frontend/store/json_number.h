// Whole numbers read from JSON (the core's replies, the settings file). A double is checked
// against the type's range before it is converted: a conversion from outside it is undefined.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

// What a number with a fraction gives: nothing, or the number cut toward zero.
enum class Fraction { Refused, Truncated };

// An integer as it was sent (exact above 2^53), or a finite double, within Int's range, a
// fraction as `fraction` says; nothing for anything else.
template <class Int>
std::optional<Int> wholeNumber(const QJsonValue& v, Fraction fraction = Fraction::Refused) {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int> && sizeof(Int) <= sizeof(qint64));
  constexpr qint64 kMin = std::numeric_limits<Int>::min();
  constexpr qint64 kMax = std::numeric_limits<Int>::max();
  if (!v.isDouble()) return std::nullopt;
  if (const QVariant exact = v.toVariant(); exact.typeId() == QMetaType::LongLong) {
    const qint64 n = exact.toLongLong();
    if (n < kMin || n > kMax) return std::nullopt;
    return Int(n);
  }
  const double d = fraction == Fraction::Truncated ? std::trunc(v.toDouble()) : v.toDouble();
  // -kMin is a power of two, exact as a double; kMax is not.
  if (!(d >= double(kMin) && d < -double(kMin)) || std::trunc(d) != d) return std::nullopt;
  return Int(d);
}

template <class Int>
std::optional<Int> wholeNumber(const QJsonObject& o, const char* key, Fraction fraction = Fraction::Refused) {
  return wholeNumber<Int>(o.value(QLatin1String(key)), fraction);
}
