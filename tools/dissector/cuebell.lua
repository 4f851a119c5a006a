-- Cuebell's event datagram in Wireshark and tshark. The datagram is the event
-- text and nothing else: no header, no length, no type. A receiver reads it up
-- to its first zero byte or its end and keeps at most 255 bytes; the expert
-- warnings mark datagrams of which a receiver keeps less than was sent.
--
-- Port (Edit > Preferences > Protocols > CUEBELL): 55555 unless set.
--
-- Loaded by itself from Wireshark's Lua plugin folder; or by hand:
--   tshark -X lua_script:cuebell.lua -r capture.pcapng

local cuebell = Proto("cuebell", "Cuebell event")

local MAX_TEXT_BYTES = 255
local INFO_TEXT_BYTES = 60

local f = {
  event = ProtoField.string("cuebell.event", "event", base.UNICODE,
    "The event text as a receiver keeps it"),
  length = ProtoField.uint32("cuebell.length", "Bytes kept", base.DEC, nil, nil,
    "Bytes of the event text a receiver keeps"),
  ignored = ProtoField.bytes("cuebell.ignored", "Not kept", base.NONE,
    "Bytes a receiver drops: after a zero byte or beyond the first 255"),
}
cuebell.fields = f

local e = {
  empty = ProtoExpert.new("cuebell.empty", "Empty event", expert.group.PROTOCOL,
    expert.severity.NOTE),
  after_zero = ProtoExpert.new("cuebell.after_zero",
    "Bytes after a zero byte (a receiver stops at the zero)", expert.group.MALFORMED,
    expert.severity.WARN),
  too_long = ProtoExpert.new("cuebell.too_long",
    "Event longer than 255 bytes (a receiver keeps the first 255)", expert.group.MALFORMED,
    expert.severity.WARN),
}
cuebell.experts = e

cuebell.prefs.port = Pref.uint("Event port", 55555, "UDP port of event datagrams")

-- A text as one line: bytes that are not printable ASCII as \xHH.
local function printable(text)
  return (text:gsub("[^\32-\126]", function(c)
    return string.format("\\x%02x", c:byte())
  end):gsub('"', '\\"'))
end

function cuebell.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  pinfo.cols.protocol = "Cuebell"
  local root = tree:add(cuebell, tvb())

  local text_end = length
  for i = 0, length - 1 do
    if tvb(i, 1):uint() == 0 then
      text_end = i
      break
    end
  end
  local kept = math.min(text_end, MAX_TEXT_BYTES)
  local text = kept > 0 and tvb(0, kept):raw() or ""
  local event_item = root:add(f.event, tvb(0, kept), kept > 0 and tvb(0, kept):string(ENC_UTF_8) or "")
  event_item:set_text(string.format('event: "%s" (the event text as a receiver keeps it)',
    printable(text)))
  root:add(f.length, kept):set_generated()

  local notes = {}
  if kept == 0 then
    event_item:add_proto_expert_info(e.empty)
  end
  -- Zeros after the text (a sender's terminator, padding) lose nothing.
  local lost_after_zero = false
  for i = text_end + 1, length - 1 do
    if tvb(i, 1):uint() ~= 0 then
      lost_after_zero = true
      break
    end
  end
  if lost_after_zero then
    root:add_proto_expert_info(e.after_zero, string.format(
      "A zero byte at offset %d: the %d bytes after it are not read", text_end,
      length - text_end - 1))
    table.insert(notes, string.format("%d bytes after a zero", length - text_end - 1))
  end
  if text_end > MAX_TEXT_BYTES then
    root:add_proto_expert_info(e.too_long, string.format(
      "%d bytes of text: a receiver keeps the first %d", text_end, MAX_TEXT_BYTES))
    table.insert(notes, string.format("%d bytes, %d kept", text_end, MAX_TEXT_BYTES))
  end
  if kept < length then
    root:add(f.ignored, tvb(kept, length - kept))
  end

  -- The info column shows the start of a long text.
  local shown = printable(text:sub(1, INFO_TEXT_BYTES))
  if kept > INFO_TEXT_BYTES then
    shown = shown .. "..."
  end
  local info = string.format('event "%s"', shown)
  if #notes > 0 then
    info = info .. " [" .. table.concat(notes, ", ") .. "]"
  end
  root:append_text(": " .. info)
  pinfo.cols.info:set(info)
  return length
end

local udp_port = DissectorTable.get("udp.port")
local registered_port = 0

local function register_port()
  if registered_port ~= 0 then
    udp_port:remove(registered_port, cuebell)
  end
  registered_port = cuebell.prefs.port
  if registered_port ~= 0 then
    udp_port:add(registered_port, cuebell)
  end
end
cuebell.prefs_changed = register_port
register_port()
