/*
 * Builds immutable error nodes shared by pointer. Identity is the node, so Is() walks the cause
 * tree depth first comparing node pointers, and copies of one error always match.
 */
#include "base/error.h"

#include <mutex>

namespace qv {

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), {}})); }

Error Error::Sentinel(std::string text) {
  Error error = New(std::move(text));
  // One reference held for good, reachable from here so leak checks see it.
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<Error>;
  // The lock serialises sentinels made from different threads; the vector is never freed, so each
  // sentinel node outlives static destruction.
  std::lock_guard lock(*mu);
  kept->push_back(error);
  return error;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::Attach(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned as is, keeping its identity; an empty list gives an error with
  // empty text and no causes.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(errors)}));
}

const std::string& Error::message() const { return node_->text; }

const std::vector<Error>& Error::causes() const { return node_->causes; }

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace qv
