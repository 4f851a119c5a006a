/*
 * Wires a WebSocketDoor to one PageEmbed: each page connection opens the embed with a sender that
 * queues posted values in that page's outbox, each text message is delivered to the embed, and a
 * closed connection closes it. A message the embed rejects is reported both on stderr and back to
 * the page as a PAGE_CHANNEL_ERROR value. A stop signal runs the shutdown once, on the watcher's
 * thread, while the main thread stays in RunMainLoop.
 */
#include "host/websocket_channel.h"

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "host/device_info.h"
#include "host/page_embed.h"
#include "host/page_json.h"
#include "host/stop_signals.h"
#include "platform/pp.h"

namespace host {

namespace {

// How long a stopping program waits for its page to answer the closing.
constexpr std::chrono::seconds kClosingGrace{3};

void WriteErrorLine(const std::string& program_name, const std::string& text) {
  const std::string line = program_name + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Connects the door's pages to the module's embeds.
class PagesToEmbed final : public WebSocketDoor::Pages {
 public:
  PagesToEmbed(PageEmbed& embed, const WebSocketChannelOptions& options)
      : embed_(embed), options_(options) {}

  void PageOpened(std::shared_ptr<PageOutbox> outbox) override {
    current_outbox_ = outbox;
    embed_.Open([outbox, name = options_.door.program_name](const pp::Var& value) {
      std::string text = FormatPageValue(value);
      // Any value the outbox does not queue is written to stderr instead, so nothing the instance
      // posts disappears unreported.
      if (outbox->Push(text) == PageOutbox::PushResult::kQueued) return;
      WriteErrorLine(name, "not delivered to a page: " + text);
    });
  }

  void PageMessage(std::string text, int number) override {
    // The outbox is captured at delivery time, so the report goes to the page that sent the
    // message even if current_outbox_ changes before the callback runs.
    embed_.Deliver(std::move(text), [outbox = current_outbox_, number,
                                     name = options_.door.program_name](const std::string& reason) {
      const std::string report = "message " + std::to_string(number) + ": " + reason + ", skipped";
      WriteErrorLine(name, report);
      pp::VarDictionary error;
      error.Set(kPageChannelErrorKey, report);
      outbox->Push(FormatPageValue(error));
    });
  }

  void PageClosed() override {
    current_outbox_.reset();
    embed_.Close();
  }

  std::string InfoJson() override {
    const std::vector<std::string> addresses = LocalIPv4Addresses();
    return host::InfoJson(
        options_.door.program_name,
        DeviceAddressForPage(options_.device_ip, options_.door.address, addresses), addresses);
  }

 private:
  PageEmbed& embed_;
  const WebSocketChannelOptions& options_;
  std::shared_ptr<PageOutbox> current_outbox_;  // only on the door's thread
};

}  // namespace

int RunWebSocketChannel(const WebSocketChannelOptions& options) {
  const std::string& name = options.door.program_name;
  posix::Runtime runtime;
  const std::unique_ptr<pp::Module> module(pp::CreateModule());
  PageEmbed embed(runtime, *module, options.attributes);
  PagesToEmbed pages(embed, options);
  std::string error;
  const std::unique_ptr<WebSocketDoor> door = WebSocketDoor::Open(options.door, pages, &error);
  if (!door) {
    WriteErrorLine(name, error);
    return 1;
  }
  const std::string where = options.door.address + ":" + std::to_string(door->port());
  WriteErrorLine(name, "page channel at ws://" + where + "/page, pages at http://" + where + "/");

  std::once_flag stopping;
  StopSignalWatcher signals([&] {
    // A later SIGINT or SIGTERM finds the flag already set and does nothing, so the shutdown steps
    // run only once.
    std::call_once(stopping, [&] {
      // The instance goes first, so that its last values still reach the page
      // before the closing.
      std::promise<void> destroyed;
      embed.Close([&] { destroyed.set_value(); });
      // Blocks the watcher's thread until Close's callback fires, so the door is shut down only
      // after the instance is gone.
      destroyed.get_future().wait();
      door->Shutdown(kClosingGrace);
      // Quitting the loop lets RunMainLoop return, and the program exits with status 0.
      runtime.QuitMainLoop();
    });
  });
  runtime.RunMainLoop();
  return 0;
}

}  // namespace host
