// Frees a large value on a pool thread: freeing 100,000 rows takes a noticeable part of a
// second, which the user-interface thread should not spend. Only for values of implicitly
// shared or plain types (their counts are atomic); never for pixmaps or objects.
#pragma once

#include <utility>

#include <QThreadPool>

template <class T>
void releaseElsewhere(T&& value) {
  QThreadPool::globalInstance()->start([v = std::forward<T>(value)]() mutable { v = {}; });
}
