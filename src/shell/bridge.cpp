/*
 * Turns page messages into calls and answers, and builds the event messages sent to the page.
 * Dispatch first checks nesting depth on the raw text, then parses the message and reads its id,
 * method and args. It routes "shell."-prefixed names to callShell and every other name to a method
 * stored by Register, and wraps the result or error with the same id. Handle runs each Dispatch on
 * a thread of its own, counting calls in flight under callsMu_ and refusing calls beyond the
 * limit; finished threads are joined by the next Handle and by the destructor. The method table
 * has its own mutex, mu_, so registration and lookup do not wait on running calls.
 */
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace shell {

namespace {

using json = nlohmann::ordered_json;

// Compact text with no indentation and non-ASCII kept as is; invalid UTF-8 becomes U+FFFD instead
// of throwing, so dumping text from the page or a method does not fail.
std::string dumpJSON(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Rejects messages nested deeper than the limit without building anything, so that a hostile
// message cannot exhaust the stack of the parser or of a later walk over the value.
bool nestingWithin(std::string_view s, int limit) {
  // Counts only brackets outside strings, so ["[[["] reaches depth 1; "[[1]]" with limit 1 fails
  // at the second '['.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      // A backslash escapes exactly the next character, so \" inside a string does not end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::string answerError(const std::string& idText, const std::string& text) {
  // The text goes through a JSON value so that quotes, control characters and bad UTF-8 are
  // escaped; idText is already JSON and is placed verbatim.
  json out = json::object();
  out["error"] = text;
  return "{\"id\":" + idText + ",\"error\":" + dumpJSON(out["error"]) + "}";
}

// resultJSON is inserted unchecked, so methods must answer with valid JSON text; id "3" with
// result "[1,2]" gives {"id":3,"result":[1,2]}.
std::string answerResult(const std::string& idText, const std::string& resultJSON) {
  return "{\"id\":" + idText + ",\"result\":" + resultJSON + "}";
}

common::Result<bool> argBool(const std::string& name, const std::vector<std::string>& args) {
  // Callers must ensure args is not empty; callShell checks arity first. Parsing without
  // exceptions yields a discarded value on bad text, which fails the type check like any wrong
  // type.
  json v = json::parse(args[0], nullptr, false);
  if (!v.is_boolean()) {
    return common::Fail(common::Sprintf("invalid argument 1 for %s: want a boolean", name));
  }
  return v.get<bool>();
}

common::Result<std::string> argText(const std::string& name, const std::vector<std::string>& args) {
  json v = json::parse(args[0], nullptr, false);
  if (!v.is_string()) {
    return common::Fail(common::Sprintf("invalid argument 1 for %s: want a text", name));
  }
  return v.get<std::string>();
}

}  // namespace

Bridge::~Bridge() {
  std::unique_lock lock(callsMu_);
  // Waiting releases callsMu_ so running calls can take it to count themselves down; once
  // inFlight_ is zero every thread has sent its reply, and the joins only collect them.
  callsDone_.wait(lock, [&] { return inFlight_ == 0; });
  for (auto& c : calls_) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Bridge::Register(std::string name, size_t arity, Method method) {
  std::lock_guard lock(mu_);
  // A name starting with "shell." is stored but never reached by Dispatch, which sends that prefix
  // to callShell.
  methods_[std::move(name)] = Entry{arity, std::move(method)};
}

bool Bridge::Has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return methods_.contains(name);
}

std::vector<std::string> Bridge::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [n, e] : methods_) names.push_back(n);
  return names;
}

common::Result<std::string> Bridge::callShell(const std::string& name,
                                              const std::vector<std::string>& args,
                                              const ContextPtr& ctx) const {
  struct Op {
    std::string_view name;
    size_t arity;
  };
  static constexpr Op kOps[] = {
      {"shell.WindowMinimise", 0},
      {"shell.WindowHide", 0},
      {"shell.WindowShow", 0},
      {"shell.WindowUnminimise", 0},
      {"shell.WindowStartDrag", 0},
      {"shell.WindowSetAlwaysOnTop", 1},
      {"shell.BrowserOpenURL", 1},
      {"shell.ClipboardSetText", 1},
      {"shell.Quit", 0},
  };
  // An unlisted name fails first, then the argument count, and only then the null context, so a
  // malformed call gets the same error whether or not the shell runs.
  const Op* op = nullptr;
  for (const auto& o : kOps) {
    if (o.name == name) op = &o;
  }
  if (!op) return common::Fail(common::Sprintf("unknown method %q", name));
  if (args.size() != op->arity) {
    return common::Fail(common::Sprintf("wrong number of arguments for %s: got %d, want %d", name,
                                        args.size(), op->arity));
  }
  if (!ctx) return common::Fail("shell is not running");
  if (name == "shell.WindowMinimise") {
    ctx->WindowMinimise();
  } else if (name == "shell.WindowHide") {
    ctx->WindowHide();
  } else if (name == "shell.WindowShow") {
    ctx->WindowShow();
  } else if (name == "shell.WindowUnminimise") {
    ctx->WindowUnminimise();
  } else if (name == "shell.WindowStartDrag") {
    ctx->WindowStartDrag();
  } else if (name == "shell.Quit") {
    ctx->Quit();
  } else if (name == "shell.WindowSetAlwaysOnTop") {
    auto on = argBool(name, args);
    if (!on) return common::Fail(on.error());
    ctx->WindowSetAlwaysOnTop(*on);
  } else if (name == "shell.BrowserOpenURL") {
    auto url = argText(name, args);
    if (!url) return common::Fail(url.error());
    if (auto st = ctx->BrowserOpenURL(*url); !st) return common::Fail(st.error());
  } else if (name == "shell.ClipboardSetText") {
    auto text = argText(name, args);
    if (!text) return common::Fail(text.error());
    if (auto st = ctx->ClipboardSetText(*text); !st) return common::Fail(st.error());
  }
  // Every shell operation answers with JSON null on success.
  return std::string("null");
}

std::string Bridge::Dispatch(std::string_view message, const ContextPtr& ctx) const {
  const std::string nullId = "null";
  // Depth is checked on the raw text first, so the parser never sees a deeply nested message.
  if (!nestingWithin(message, kMaxNesting)) {
    return answerError(nullId, "invalid message: nested too deeply");
  }
  json msg = json::parse(message, nullptr, false);
  if (msg.is_discarded()) return answerError(nullId, "invalid message: not JSON");
  if (!msg.is_object()) return answerError(nullId, "invalid message: not an object");

  std::string idText = nullId;
  auto id = msg.find("id");
  // A missing or non-numeric id is answered with id null, since there is no usable id to echo.
  if (id == msg.end() || !id->is_number()) {
    return answerError(nullId, "invalid message: \"id\" must be a number");
  }
  // Echoed as parsed and re-dumped: 7 stays 7, 1.5 stays 1.5.
  idText = dumpJSON(*id);

  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) {
    return answerError(idText, "invalid message: \"method\" must be a text");
  }
  std::string name = method->get<std::string>();

  std::vector<std::string> args;
  // Missing or null args means zero arguments. Each element is re-dumped as its own JSON text, so
  // [true,"x"] becomes the texts true and "x".
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_array()) return answerError(idText, "invalid message: \"args\" must be a list");
    args.reserve(a->size());
    for (const auto& v : *a) args.push_back(dumpJSON(v));
  }

  common::Result<std::string> result = std::string("null");
  if (name.starts_with("shell.")) {
    result = callShell(name, args, ctx);
  } else {
    Entry entry;
    {
      // The entry is copied under mu_ and run after the lock is released, so a slow method does
      // not block Register, and a replacement registered meanwhile does not affect this call.
      std::lock_guard lock(mu_);
      auto it = methods_.find(name);
      if (it == methods_.end()) {
        return answerError(idText, common::Sprintf("unknown method %q", name));
      }
      entry = it->second;
    }
    if (args.size() != entry.arity) {
      return answerError(idText,
                         common::Sprintf("wrong number of arguments for %s: got %d, want %d", name,
                                         args.size(), entry.arity));
    }
    // Exceptions from a method become error answers, so Dispatch does not throw from here.
    try {
      result = entry.method(args);
    } catch (const std::exception& e) {
      result = common::Fail(common::Sprintf("%s failed: %s", name, e.what()));
    } catch (...) {
      result = common::Fail(common::Sprintf("%s failed", name));
    }
  }
  if (!result) return answerError(idText, result.error().Text());
  return answerResult(idText, *result);
}

void Bridge::reapLocked() {
  // The caller holds callsMu_. Only finished entries are erased; their threads have already
  // replied, so the join returns promptly.
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->finished) {
      if (it->thread.joinable()) it->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

void Bridge::Handle(std::string message, ContextPtr ctx, std::function<void(std::string)> reply) {
  std::lock_guard lock(callsMu_);
  // Reaping here keeps calls_ from filling with finished threads.
  reapLocked();
  if (inFlight_ >= kMaxCallsInFlight) {
    // Answer with the call's id when it can be read, so the page's promise still settles.
    json msg = json::parse(message, nullptr, false);
    std::string idText = "null";
    if (msg.is_object()) {
      if (auto id = msg.find("id"); id != msg.end() && id->is_number()) idText = dumpJSON(*id);
    }
    // This refusal runs on the calling thread while callsMu_ is held, so reply must not call
    // Handle again.
    reply(answerError(idText, "too many calls in progress"));
    return;
  }
  ++inFlight_;
  auto& call = calls_.emplace_back();
  // std::list keeps the element's address fixed while others are added or erased, and reapLocked
  // erases it only once finished is set, so self stays valid for the thread.
  auto* self = &call;
  call.thread = std::thread(
      [this, self, message = std::move(message), ctx = std::move(ctx), reply = std::move(reply)] {
        std::string answer = Dispatch(message, ctx);
        reply(std::move(answer));
        // finished and inFlight_ change only under callsMu_ and after the reply, so neither
        // reaping nor the destructor counts the call done before its answer was sent.
        std::lock_guard lock(callsMu_);
        self->finished = true;
        --inFlight_;
        callsDone_.notify_all();
      });
}

std::string Bridge::EventMessage(std::string_view name, const std::vector<std::string>& jsonArgs) {
  // The name is escaped as a JSON string; each jsonArgs entry is inserted verbatim and must
  // already be JSON: "tick" with 1 and "\"a\"" gives {"event":"tick","args":[1,"a"]}.
  std::string out = "{\"event\":" + dumpJSON(json(std::string(name))) + ",\"args\":[";
  for (size_t i = 0; i < jsonArgs.size(); ++i) {
    if (i) out.push_back(',');
    out += jsonArgs[i];
  }
  out += "]}";
  return out;
}

}  // namespace shell
