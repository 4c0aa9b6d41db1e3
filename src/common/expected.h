/*
 * Defines common::expected and common::unexpected. When __cpp_lib_expected is defined they are
 * aliases of the standard templates; otherwise a variant-based pair takes their place. In that
 * pair, an expected holds either a value (variant index 0) or an error (index 1). Building it from
 * an unexpected selects the error side, and anything else convertible to T selects the value. The
 * void specialisation keeps an error plus an ok flag instead. value() aborts when there is no
 * value, while *, -> and error() do no check of their own.
 */
#pragma once
// common::expected is std::expected where the standard library has it. clang 14 (used for the
// fuzz builds) cannot compile libstdc++ 12's <expected>, so there a small stand-in with the
// subset the project uses takes its place: has_value, bool, *, ->, value, value_or, error.

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace common {
template <class T, class E>
using expected = std::expected<T, E>;
template <class E>
using unexpected = std::unexpected<E>;
}  // namespace common

#else

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // Only offered when T is default-constructible; it value-initialises the value side, so a
  // default-built expected is a success.
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraints keep copies of expected and any unexpected<E> out of this overload, so that
  // `return Fail(...)` reaches the error constructors rather than building a T.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, unexpected<E> >)expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G need not equal E; E only has to be constructible from G's error.
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  // The comma expression runs check() first, so a missing value aborts before std::get could
  // throw.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    // Returns a copy; d is converted to T only when an error is held.
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d));
  }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // A default-built void expected is a success whose error is a default-built E.
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {
    if (!ok_) std::abort();
  }
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  // E must be default-constructible here, because the error member exists on success too.
  E e_{};
  bool ok_ = true;
};

}  // namespace common

#endif
