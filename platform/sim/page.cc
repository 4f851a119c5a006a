/*
 * Collects what a device's instance posts and carries page messages to it. Record counts, traces
 * and optionally keeps each posted value, and hands it to the observer. Send and SendAt schedule
 * Deliver, which looks up the host's live embedding only at delivery time and queues the handler
 * on its main loop. A page with no host drops every message.
 */
#include "platform/sim/page.h"

#include "platform/sim/embedding.h"
#include "platform/sim/host.h"
#include "platform/sim/lan.h"
#include "platform/sim/loop.h"

namespace sim {

Page::Page(Lan& lan, Host* host) : lan_(lan), host_(host) {}

const std::string& Page::owner() const {
  static const std::string kNoDevice = "(no device)";
  return host_ ? host_->address_text() : kNoDevice;
}

void Page::Record(const pp::Var& value, const std::string& loop) {
  // Counted even when keep_posted_ is off, so posted_count_ can exceed the number of kept values.
  ++posted_count_;
  lan_.trace().TextWith(lan_.now_us(), TraceKind::kPost, [&](std::string& text) {
    text += "page ";
    text += owner();
    text += " <- ";
    text += loop;
    text += ": ";
    value.AppendDebugString(text);
  });
  if (keep_posted_) posted_.push_back(PostedValue{value, lan_.now_us(), loop});
  if (!observer_) return;
  // The observer sees a value of its own, not posted_.back(): it may record or
  // clear. It is the same object each time, so that copying the loop's name
  // costs no allocation, unless the observer posts in turn.
  if (observing_) {
    observer_(PostedValue{value, lan_.now_us(), loop});
    return;
  }
  observed_.value = value;
  observed_.time_us = lan_.now_us();
  observed_.loop = loop;
  observing_ = true;
  observer_(observed_);
  observing_ = false;
}

std::vector<std::string> Page::lines() const {
  std::vector<std::string> out;
  for (const auto& posted : posted_) {
    // Only string values are kept, in post order; values of other kinds are skipped.
    if (posted.value.is_string()) out.push_back(posted.value.AsString());
  }
  return out;
}

std::vector<std::string> Page::LinesContaining(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::vector<pp::Var> Page::dictionaries() const {
  std::vector<pp::Var> out;
  for (const auto& posted : posted_) {
    if (posted.value.is_dictionary()) out.push_back(posted.value);
  }
  return out;
}

void Page::SendAt(int64_t time_us, pp::Var message) {
  lan_.scheduler().At(time_us, [this, message = std::move(message)] { Deliver(message); });
}

void Page::Send(pp::Var message) {
  SendAt(lan_.now_us(), std::move(message));
}

void Page::Deliver(const pp::Var& message) {
  SimEmbedding* embedding = host_ ? host_->embedding() : nullptr;
  if (!embedding || !handler_) {
    TraceMessage(message, " -> (no instance, dropped): ");
    return;
  }
  // The handler is copied now, so replacing it later does not affect a message already queued. The
  // trace line is written when the handler runs, and if the main loop quits first the message is
  // dropped as loop work.
  embedding->main_loop()->Queue(0, [this, message, handler = handler_] {
    TraceMessage(message, " -> instance: ");
    handler(message);
  });
}

void Page::TraceMessage(const pp::Var& message, const char* where) {
  lan_.trace().TextWith(lan_.now_us(), TraceKind::kPageMessage, [&](std::string& text) {
    text += "page ";
    text += owner();
    text += where;
    message.AppendDebugString(text);
  });
}

}  // namespace sim
