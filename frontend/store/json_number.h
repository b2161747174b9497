// Whole numbers read from JSON (the core's replies, the settings file). A double is checked
// against the type's range before it is converted: a conversion from outside it is undefined.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

// What a number with a fraction gives: nothing, or the number cut toward zero.
enum class Fraction { Refused, Truncated };

// A JSON number as Qt's JSON reader keeps it: a 64-bit integer (exact above 2^53) or a double.
struct JsonNumber {
  std::optional<qint64> integer;
  double value = 0;  // the integer as a double, when it is one
};

inline JsonNumber jsonNumber(const QJsonValue& v) {
  if (const QVariant exact = v.toVariant(); exact.typeId() == QMetaType::LongLong) {
    const qint64 n = exact.toLongLong();
    return {n, double(n)};
  }
  return {std::nullopt, v.toDouble()};
}

// The number written as `text` (JSON's grammar), kept as Qt's JSON reader keeps it, with Qt's own
// conversions: an integer when the text is one within 64 bits or its double is whole within
// them; nothing for a number that reader refuses (one beyond the double's range, either way).
inline std::optional<JsonNumber> jsonNumber(QByteArrayView text) {
  const QByteArray number = QByteArray::fromRawData(text.data(), text.size());
  bool ok = false;
  if (const qlonglong n = number.toLongLong(&ok); ok) return JsonNumber{n, double(n)};
  const double d = number.toDouble(&ok);
  if (!ok) return std::nullopt;
  // -2^63 and 2^63 are exact as doubles.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
    const auto n = static_cast<qint64>(d);
    return JsonNumber{n, double(n)};
  }
  return JsonNumber{std::nullopt, d};
}

// An integer as it was sent, or a finite double, within Int's range, a fraction as `fraction`
// says; nothing for anything else.
template <class Int>
std::optional<Int> wholeNumber(const JsonNumber& number, Fraction fraction = Fraction::Refused) {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int> && sizeof(Int) <= sizeof(qint64));
  constexpr qint64 kMin = std::numeric_limits<Int>::min();
  constexpr qint64 kMax = std::numeric_limits<Int>::max();
  if (const std::optional<qint64> n = number.integer) {
    if (*n < kMin || *n > kMax) return std::nullopt;
    return Int(*n);
  }
  const double d = fraction == Fraction::Truncated ? std::trunc(number.value) : number.value;
  // -kMin is a power of two, exact as a double; kMax is not.
  if (!(d >= double(kMin) && d < -double(kMin)) || std::trunc(d) != d) return std::nullopt;
  return Int(d);
}

template <class Int>
std::optional<Int> wholeNumber(const QJsonValue& v, Fraction fraction = Fraction::Refused) {
  if (!v.isDouble()) return std::nullopt;
  return wholeNumber<Int>(jsonNumber(v), fraction);
}

template <class Int>
std::optional<Int> wholeNumber(const QJsonObject& o, const char* key, Fraction fraction = Fraction::Refused) {
  return wholeNumber<Int>(o.value(QLatin1String(key)), fraction);
}
