// A small stand-in for std::expected for compilers whose standard library
// does not offer it to them (clang 14 over libstdc++ 12, used by the fuzz
// build). It covers what the agent uses: construction from a value or an
// unexpected error, has_value / bool, *, ->, value(), value_or(), error(),
// and the void specialisation.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvora::fallback {

template <class E>
class unexpected {
 public:
  // The constraint stops this template from catching a copy or move of unexpected itself; for a
  // non-const object it would otherwise match better than the copy constructor.
  template <class G = E>
    requires(!std::is_same_v<std::remove_cvref_t<G>, unexpected> && std::is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Lets unexpected(x) deduce E as the plain type of x, without reference or const, so atomicWrite
// need not spell out the error type.
template <class E>
unexpected(E) -> unexpected<E>;

class bad_expected_access : public std::exception {
 public:
  const char* what() const noexcept override { return "bad expected access"; }
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  // Implicit, so a function can return a plain T. The constraint keeps out expected itself, which
  // belongs to the copy and move constructors, and std::in_place_t.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  // Takes an unexpected<G> whatever T is, which is how the one type returned by fail() converts to
  // a Result of any value type.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}

  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Access without check(): the wrong state still throws, but as std::bad_variant_access from
  // std::get, not as bad_expected_access. Calling error() on a value does the same.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }

  constexpr T& value() & {
    check();
    return std::get<0>(v_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }

  // Copies the held value; the rvalue overload below moves it out instead. The fallback is
  // converted to T only when an error is held.
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(other));
  }

  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access();
  }
  // The alternatives are addressed by index, 0 for the value and 1 for the error, so T and E may
  // be the same type.
  std::variant<T, E> v_;
};

// void cannot be a variant alternative, so success is a flag beside an error member that exists in
// both states. E must therefore be default-constructible, and error() on a success returns that
// default instead of throwing.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;

  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& e) : has_(false), error_(e.error()) {}

  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& e) : has_(false), error_(std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_) throw bad_expected_access();
  }

  constexpr const E& error() const& { return error_; }
  constexpr E& error() & { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  bool has_ = true;
  E error_{};
};

}  // namespace halvora::fallback
