#pragma once

#include <fmt/format.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// An error value: a text plus the errors it wraps. Copies share identity, so
// a sentinel declared once (`inline const Error kErrX = Error::Sentinel("...")`)
// can be recognised anywhere in a chain with Is(), however much context the
// layers above have prefixed.
class Error {
 public:
  static Error New(std::string text);
  // For errors declared at namespace scope. Its text outlives the variable:
  // threads that run until the process ends (the network pool) may still
  // wrap it while static destructors run at exit.
  static Error Sentinel(std::string text);
  // "context: cause", keeping cause attached.
  static Error Wrap(std::string_view context, const Error& cause);
  // `text` exactly as given (which usually quotes the cause's text in its
  // own way), with `cause` attached.
  static Error Attach(std::string text, const Error& cause);
  // Go's errors.Join: the texts on separate lines; Is() looks into each one.
  static Error Join(std::vector<Error> errors);

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
  }

  const std::string& message() const;
  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;
  const std::vector<Error>& causes() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
};

// A value or the error that kept it from being made. Marked [[nodiscard]]
// (libstdc++ 12 does not mark std::expected), so dropping an error does not
// compile; a deliberate drop is spelled `(void)`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Lets `return Fail(err);` stand for `return std::unexpected(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
