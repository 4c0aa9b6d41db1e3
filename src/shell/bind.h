#pragma once
// One line binds one method of the application object:
//   shell::Binder<Codec, core::SharedApp> bind(bridge, app);
//   bind("GetAppVersion", &core::SharedApp::GetAppVersion);
// Argument and result types are deduced from the member function. Each JSON argument is
// decoded into its parameter's type by Codec::Decode<T>(std::string_view) -> common::Result<T>;
// results are encoded by Codec::Encode(const T&) -> std::string. A method may return T,
// common::Result<T>, common::Status or nothing; errors reach the page as their text.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "shell/bridge.h"

namespace shell {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<common::expected<T, common::Error>> : std::true_type {
  using Value = T;
};

template <class Codec, class R>
common::Result<std::string> encodeResult(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, common::Status>) {
    if (!r) return common::Fail(r.error());
    return std::string("null");
  } else if constexpr (IsResult<D>::value) {
    if (!r) return common::Fail(r.error());
    return Codec::Encode(*r);
  } else {
    return Codec::Encode(r);
  }
}

template <class Codec, class Tuple, size_t... I>
common::Status decodeArgs(const std::string& name, const std::vector<std::string>& args, Tuple& out,
                          std::index_sequence<I...>) {
  common::Status st = common::Ok();
  [[maybe_unused]] auto one = [&](auto index, auto& slot) {
    if (!st) return;
    using T = std::remove_cvref_t<decltype(slot)>;
    auto v = Codec::template Decode<T>(std::string_view(args[index]));
    if (!v) {
      st = common::Fail(
          common::Errorf("invalid argument %d for %s: %w", index + 1, name, v.error()));
      return;
    }
    slot = std::move(*v);
  };
  (one(std::integral_constant<size_t, I>{}, std::get<I>(out)), ...);
  return st;
}

}  // namespace detail

template <class Codec, class Obj>
class Binder {
 public:
  Binder(Bridge& bridge, Obj& obj) : bridge_(bridge), obj_(obj) {}

  template <class R, class... A>
  void operator()(std::string name, R (Obj::*m)(A...)) {
    add<R, A...>(std::move(name),
                 [m](Obj& o, auto&&... a) -> R { return (o.*m)(std::forward<decltype(a)>(a)...); });
  }
  template <class R, class... A>
  void operator()(std::string name, R (Obj::*m)(A...) const) {
    add<R, A...>(std::move(name),
                 [m](Obj& o, auto&&... a) -> R { return (o.*m)(std::forward<decltype(a)>(a)...); });
  }

 private:
  template <class R, class... A, class F>
  void add(std::string name, F invoke) {
    Obj* obj = &obj_;
    bridge_.Register(
        name, sizeof...(A),
        [name, obj, invoke](const std::vector<std::string>& args) -> common::Result<std::string> {
          std::tuple<std::remove_cvref_t<A>...> values;
          auto st = detail::decodeArgs<Codec>(name, args, values, std::index_sequence_for<A...>{});
          if (!st) return common::Fail(st.error());
          if constexpr (std::is_void_v<R>) {
            std::apply([&](auto&... v) { invoke(*obj, v...); }, values);
            return std::string("null");
          } else {
            return detail::encodeResult<Codec>(
                std::apply([&](auto&... v) -> R { return invoke(*obj, v...); }, values));
          }
        });
  }

  Bridge& bridge_;
  Obj& obj_;
};

}  // namespace shell
