#pragma once
// The page <-> backend bridge, common to both shells.
//   call:   {"id": <number>, "method": "<Name>", "args": [ ... ]}
//   answer: {"id": <same>, "result": <value>} or {"id": <same>, "error": "<text>"}
//   event:  {"event": "<name>", "args": [ ... ]}
// Bound methods see their arguments as JSON texts, one per positional value, and answer with a
// JSON text; decoding into C++ types is the binder's work (shell/bind.h). Methods named
// "shell.<Operation>" are the shell's own window, clipboard and browser operations.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "shell/context.h"

namespace shell {

using Method = std::function<common::Result<std::string>(const std::vector<std::string>& args)>;

class Bridge {
 public:
  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Waits for the calls still running.
  ~Bridge();

  // Registers a method taking exactly `arity` arguments; a later registration of the same name
  // replaces the earlier one.
  void Register(std::string name, size_t arity, Method method);
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;

  // Decodes one message from the page, runs the call and returns the answer text. Never throws:
  // malformed messages, unknown methods and bad arguments come back as error answers.
  std::string Dispatch(std::string_view message, const ContextPtr& ctx) const;

  // Dispatch on a thread of the bridge's own, so that several calls run at once and a slow one
  // does not hold the shell's loop. `reply` is called once, from that thread.
  void Handle(std::string message, ContextPtr ctx, std::function<void(std::string)> reply);

  // The event message text.
  static std::string EventMessage(std::string_view name, const std::vector<std::string>& jsonArgs);

  // Calls in flight beyond this are refused at once rather than queued.
  static constexpr size_t kMaxCallsInFlight = 64;
  // Messages deeper than this are refused before parsing.
  static constexpr int kMaxNesting = 64;

 private:
  struct Entry {
    size_t arity;
    Method method;
  };
  common::Result<std::string> callShell(const std::string& name,
                                        const std::vector<std::string>& args,
                                        const ContextPtr& ctx) const;
  void reapLocked();

  mutable std::mutex mu_;
  std::map<std::string, Entry> methods_;

  std::mutex callsMu_;
  std::condition_variable callsDone_;
  struct Call {
    std::thread thread;
    bool finished = false;
  };
  std::list<Call> calls_;
  size_t inFlight_ = 0;
};

}  // namespace shell
