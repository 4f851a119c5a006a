/*
 * Builds a name-to-number map from kCommandNames once, and GetMessageType looks up each page
 * message's "key" text in it, logging every command but PLAYER_TIMESTAMP_INFO.
 */
#include "common/nacl_message.h"

#include "common/logger.h"

NaClMessage::NaClMessage() {
  for (int32_t number = 0; number < kCommandCount; ++number) {
    // insert keeps the first entry for a name, so a repeated name would keep its lower number.
    commands_.insert({std::string(kCommandNames[number]), number});
  }
}

NaClMessage::~NaClMessage() = default;

int NaClMessage::ParseCommandEnum(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? kUnknownCommand : it->second;
}

std::string GetMessageText(const pp::Var& message, const std::string& key) {
  if (!message.is_dictionary()) return std::string();
  return pp::VarDictionary(message).Get(key).AsString();
}

int GetMessageType(pp::VarDictionary message) {
  // Made once: every page message is looked up in it.
  static const NaClMessage table;
  // A missing or non-text key gives empty text, which no command name matches, so the result is
  // kUnknownCommand (-1).
  const int command = table.ParseCommandEnum(GetMessageText(message, "key"));
  if (command != PLAYER_TIMESTAMP_INFO) {
    Logger::Log("[%2d: %s] %s", command, GetMessageText(message, "key").c_str(),
                GetMessageText(message, "value").c_str());
  }
  return command;
}
