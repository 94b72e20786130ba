// A value its copies share until one of them is changed: copying costs a
// reference count instead of a deep copy, which matters when one value (the
// path and labels of a log file) is repeated in millions of records.
//
// Thread safety: as std::shared_ptr. Copies may live in different threads;
// one Shared object must not be changed while another thread reads it.
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace halvora {

namespace shared_detail {
struct NoItems {};
template <class T>
struct ItemOf {
  using type = NoItems;
};
template <class T>
  requires requires { typename T::value_type; }
struct ItemOf<T> {
  using type = typename T::value_type;
};
}  // namespace shared_detail

template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : p_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit, as a T
  // From whatever makes a T ("text" for a string).
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             std::is_constructible_v<T, U &&>)
  Shared(U&& value) : p_(std::make_shared<T>(std::forward<U>(value))) {}  // NOLINT: implicit, as a T
  // From a list of items, as the container it holds ({{"app", "web"}}).
  Shared(std::initializer_list<typename shared_detail::ItemOf<T>::type> items)
    requires std::is_constructible_v<T, decltype(items)>
      : p_(std::make_shared<T>(items)) {}

  const T& get() const { return p_ ? *p_ : empty(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // The value to change; detaches it from the copies first, so they keep
  // what they had. A count of one cannot rise meanwhile: only this object
  // could copy it.
  T& edit() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<T>(*p_);
    }
    return *p_;
  }

  // Copies of one value compare equal without looking at it.
  friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_ || a.get() == b.get(); }
  template <class U>
    requires(!std::is_same_v<U, Shared> && requires(const T& t, const U& u) { t == u; })
  friend bool operator==(const Shared& a, const U& b) {
    return a.get() == b;
  }

 private:
  static const T& empty() {
    static const T e{};
    return e;
  }

  std::shared_ptr<T> p_;  // null: T{}
};

}  // namespace halvora
