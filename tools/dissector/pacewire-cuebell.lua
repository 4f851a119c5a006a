-- Our datagrams in Wireshark and tshark: Pacewire's sync play record, which a
-- group's parent broadcasts, the set-monitoring request a tool sends to a
-- device's sync port, and the monitoring and notify-play-started records a
-- device sends back; and Cuebell's event datagram.
--
-- Every field shows under its wire name with its meaning; times in ms also
-- show in seconds, clocks as dates. Expert warnings mark what our own programs
-- take as malformed or read otherwise than the sender may think: a datagram
-- shorter or longer than its record, a size field that disagrees, a type that
-- is none of the four, a text that fills its field without a terminating zero,
-- event bytes a receiver drops.
--
-- Ports (Edit > Preferences > Protocols > PACEWIRE and CUEBELL): the sync port,
-- 47475 unless set, optionally the port a monitoring tool listens on, and the
-- event port, 55555 unless set. Monitoring and notify records on any other
-- port are found by their shape (exact length, size field and type).
--
-- Loaded by itself from Wireshark's Lua plugin folder; or by hand:
--   tshark -X lua_script:pacewire-cuebell.lua -r capture.pcapng

local udp_port = DissectorTable.get("udp.port")

-- Puts `proto` on the UDP ports its preferences name (0: none), and off those
-- they named before; called again whenever they change.
local function follow_port_preferences(proto, preference_names)
  local registered = {}
  local function register()
    for _, port in ipairs(registered) do
      udp_port:remove(port, proto)
    end
    registered = {}
    for _, name in ipairs(preference_names) do
      local port = proto.prefs[name]
      if port ~= 0 then
        udp_port:add(port, proto)
        table.insert(registered, port)
      end
    end
  end
  proto.prefs_changed = register
  register()
end

-- A text as one line: bytes that are not printable ASCII as \xHH.
local function printable(text)
  return (text:gsub("[^\32-\126]", function(c)
    return string.format("\\x%02x", c:byte())
  end):gsub('"', '\\"'))
end

-- The info column and the protocol line: `info`, then what is wrong, if anything.
local function show_info(root, pinfo, info, notes)
  if #notes > 0 then
    info = info .. " [" .. table.concat(notes, ", ") .. "]"
  end
  root:append_text(": " .. info)
  pinfo.cols.info:set(info)
end

-- ==== Pacewire ====

local pacewire = Proto("pacewire", "Pacewire play-time sync")

local HEADER_BYTES = 8
local TYPE_SET_MONITORING = 1
local TYPE_MONITORING = 2
local TYPE_NOTIFY = 3
local TYPE_SYNC = 4

local type_names = {
  [0] = "not filled yet",
  [TYPE_SET_MONITORING] = "set monitoring mode",
  [TYPE_MONITORING] = "monitoring",
  [TYPE_NOTIFY] = "notify play started",
  [TYPE_SYNC] = "sync play",
}

-- What each type is, how many bytes its record has and how many of them a
-- receiver reads. A set-monitoring request is read only up to its on/off byte.
local records = {
  [TYPE_SET_MONITORING] = { name = "set monitoring mode", size = 48, read = 45 },
  [TYPE_MONITORING] = { name = "monitoring", size = 104, read = 104 },
  [TYPE_NOTIFY] = { name = "notify play started", size = 72, read = 72 },
  [TYPE_SYNC] = { name = "sync play", size = 48, read = 48 },
}

-- ---- Fields ----

local f = {
  size = ProtoField.int32("pacewire.size", "size", base.DEC, nil, nil,
    "Bytes the record announces"),
  type = ProtoField.int32("pacewire.type", "type", base.DEC, type_names, nil, "Record type"),

  -- The sync play record, on its own or inside a monitoring record.
  sync_size = ProtoField.int32("pacewire.syncPlay.size", "size", base.DEC, nil, nil,
    "Bytes the embedded sync record announces"),
  sync_type = ProtoField.int32("pacewire.syncPlay.type", "type", base.DEC, type_names, nil,
    "Type of the embedded sync record: 0 until the device has sent as parent, 4 after"),
  syncId = ProtoField.int32("pacewire.syncId", "syncId", base.DEC, nil, nil,
    "The group's sync ID"),
  playTime = ProtoField.int64("pacewire.playTime", "playTime", base.DEC, nil, nil,
    "ms played of the current page"),
  playTime_s = ProtoField.double("pacewire.playTime_s", "playTime in seconds"),
  elapsedTimeFromMaster = ProtoField.int64("pacewire.elapsedTimeFromMaster",
    "elapsedTimeFromMaster", base.DEC, nil, nil,
    "ms from the schedule's start to the current page's start"),
  elapsedTimeFromMaster_s = ProtoField.double("pacewire.elapsedTimeFromMaster_s",
    "elapsedTimeFromMaster in seconds"),
  schedulePosition_s = ProtoField.double("pacewire.schedulePosition_s",
    "Position in the schedule in seconds", "elapsedTimeFromMaster + playTime"),
  page = ProtoField.uint32("pacewire.page", "Page number", base.DEC, nil, nil,
    "Counted from 1, as if every page before were as long as the current one"),
  ipLastNumber = ProtoField.int32("pacewire.ipLastNumber", "ipLastNumber", base.DEC, nil, nil,
    "Last number of the sender's dotted address"),
  currentPageDuration = ProtoField.int32("pacewire.currentPageDuration", "currentPageDuration",
    base.DEC, nil, nil, "The sender's current page length, ms"),
  frameScheduleDuration = ProtoField.int32("pacewire.frameScheduleDuration",
    "frameScheduleDuration", base.DEC, nil, nil, "The sender's schedule length, ms"),
  padding = ProtoField.bytes("pacewire.padding", "padding", base.NONE, "Sent as zeros, never read"),

  -- Set monitoring mode.
  monitoringPort = ProtoField.int32("pacewire.monitoringPort", "monitoringPort", base.DEC, nil,
    nil, "Where monitoring datagrams go"),
  monitoringAddress = ProtoField.string("pacewire.monitoringAddress", "monitoringAddress",
    base.ASCII, "Host text the monitoring datagrams go to"),
  monitoringOn = ProtoField.bool("pacewire.monitoringOn", "monitoringOn", 8, { "on", "off" },
    0x01, "Bit 0: monitoring on or off; the other bits are ignored"),
  destination = ProtoField.string("pacewire.destination", "Monitoring destination", base.ASCII,
    "address:port as the device takes it"),
  unread = ProtoField.bytes("pacewire.unread", "Not read", base.NONE,
    "Bytes a device does not read"),

  -- Monitoring and notify play started.
  deviceIP = ProtoField.string("pacewire.deviceIP", "deviceIP", base.ASCII,
    "The address text the page gave the device"),
  packetClock = ProtoField.int64("pacewire.packetClock", "packetClock", base.DEC, nil, nil,
    "The device's clock when the packet was made, Unix ms"),
  packetClock_time = ProtoField.absolute_time("pacewire.packetClock_time",
    "packetClock as a date", base.UTC),
  isMaster = ProtoField.uint8("pacewire.isMaster", "isMaster", base.DEC,
    { [0] = "child", [1] = "parent" }, nil, "1 parent, 0 child"),
  playStartedClock = ProtoField.int64("pacewire.playStartedClock", "playStartedClock", base.DEC,
    nil, nil, "The device's clock when the page's time stamp arrived, Unix ms"),
  playStartedClock_time = ProtoField.absolute_time("pacewire.playStartedClock_time",
    "playStartedClock as a date", base.UTC),
  timeStamp = ProtoField.string("pacewire.timeStamp", "timeStamp", base.ASCII,
    "The first 15 bytes of the page's time-stamp text"),
}
pacewire.fields = f

local e = {
  short = ProtoExpert.new("pacewire.short", "Datagram shorter than its record",
    expert.group.MALFORMED, expert.severity.WARN),
  long = ProtoExpert.new("pacewire.long", "Datagram longer than its record",
    expert.group.MALFORMED, expert.severity.WARN),
  size_mismatch = ProtoExpert.new("pacewire.size_mismatch",
    "size field disagrees with the record's size", expert.group.MALFORMED, expert.severity.WARN),
  size_unread = ProtoExpert.new("pacewire.size_unread",
    "size field of a request is not 48 (devices do not read it)", expert.group.PROTOCOL,
    expert.severity.NOTE),
  unknown_type = ProtoExpert.new("pacewire.unknown_type", "Unknown record type",
    expert.group.MALFORMED, expert.severity.WARN),
  no_nul = ProtoExpert.new("pacewire.no_nul", "Text fills its field without a terminating zero",
    expert.group.MALFORMED, expert.severity.WARN),
  address_fills_field = ProtoExpert.new("pacewire.address_fills_field",
    "monitoringAddress fills all 32 bytes without a zero (devices take all 32)",
    expert.group.PROTOCOL, expert.severity.NOTE),
}
pacewire.experts = e

pacewire.prefs.sync_port = Pref.uint("Sync port", 47475,
  "UDP port of sync play records and set-monitoring requests")
pacewire.prefs.monitoring_port = Pref.uint("Monitoring port", 0,
  "UDP port a monitoring tool listens on (0: none; records are found by their shape anyway)")

-- ---- Helpers ----

local function seconds(ms)
  return string.format("%.3f s", ms / 1000)
end

local function field_label(name, value, meaning)
  return string.format("%s: %s (%s)", name, value, meaning)
end

local function add_int32(tree, field, tvb, offset, name, meaning, unit)
  local range = tvb(offset, 4)
  local value = range:le_int()
  local shown = tostring(value)
  if unit == "ms" then
    shown = string.format("%d ms = %s", value, seconds(value))
  end
  tree:add_le(field, range):set_text(field_label(name, shown, meaning))
  return value
end

-- An int64 of ms; also as seconds in `seconds_field` when given.
local function add_ms64(tree, field, tvb, offset, name, meaning, seconds_field)
  local range = tvb(offset, 8)
  local value = range:le_int64():tonumber()
  local item = tree:add_le(field, range)
  item:set_text(field_label(name, string.format("%.0f ms = %s", value, seconds(value)), meaning))
  if seconds_field then
    item:add(seconds_field, range, value / 1000):set_generated()
  end
  return value, item
end

-- A Unix-ms clock, shown also as a UTC date.
local function add_clock(tree, field, date_field, tvb, offset, name, meaning)
  local range = tvb(offset, 8)
  local value = range:le_int64():tonumber()
  local item = tree:add_le(field, range)
  local whole = math.floor(value / 1000)
  local date = NSTime.new(whole, (value - whole * 1000) * 1000000)
  item:set_text(field_label(name, string.format("%.0f ms", value), meaning))
  item:add(date_field, range, date):set_generated()
  return value
end

-- A fixed-width text field read up to its first zero byte; `unterminated`, the
-- expert info for a text that fills the field without one.
local function add_text(tree, field, tvb, offset, width, name, meaning, unterminated)
  local range = tvb(offset, width)
  local bytes = range:bytes()
  local length = width
  for i = 0, width - 1 do
    if bytes:get_index(i) == 0 then
      length = i
      break
    end
  end
  local text = length > 0 and range:raw(0, length) or ""
  local item = tree:add(field, range, text)
  item:set_text(field_label(name, '"' .. printable(text) .. '"', meaning))
  if length == width then
    item:add_proto_expert_info(unterminated,
      string.format("%s fills all %d bytes without a zero", name, width))
  end
  return text
end

local function add_padding(tree, tvb, offset, width)
  tree:add(f.padding, tvb(offset, width))
end

-- ---- Records ----

-- The 48-byte sync play record at `base`; its values. `embedded`: inside a
-- monitoring record, whose own header fields come first.
local function add_sync_record(tree, tvb, base, embedded)
  local v = {}
  if embedded then
    v.size = add_int32(tree, f.sync_size, tvb, base, "size", "bytes the record announces")
    tree:add_le(f.sync_type, tvb(base + 4, 4))
  end
  v.syncId = add_int32(tree, f.syncId, tvb, base + 8, "syncId", "the group's sync ID")
  add_padding(tree, tvb, base + 12, 4)
  v.playTime = add_ms64(tree, f.playTime, tvb, base + 16, "playTime",
    "played of the current page", f.playTime_s)
  local elapsed_item
  v.elapsed, elapsed_item = add_ms64(tree, f.elapsedTimeFromMaster, tvb, base + 24,
    "elapsedTimeFromMaster", "from the schedule's start to the current page's start",
    f.elapsedTimeFromMaster_s)
  v.ipLastNumber = add_int32(tree, f.ipLastNumber, tvb, base + 32, "ipLastNumber",
    "last number of the sender's dotted address")
  v.pageDuration = add_int32(tree, f.currentPageDuration, tvb, base + 36, "currentPageDuration",
    "the sender's current page length", "ms")
  add_int32(tree, f.frameScheduleDuration, tvb, base + 40, "frameScheduleDuration",
    "the sender's schedule length", "ms")
  add_padding(tree, tvb, base + 44, 4)

  tree:add(f.schedulePosition_s, tvb(base + 16, 16), (v.elapsed + v.playTime) / 1000)
    :set_generated()
  -- A page number where the elapsed pages time is a whole number of pages of
  -- the current length, as when all pages are equally long.
  if v.pageDuration > 0 and v.elapsed >= 0 and v.elapsed % v.pageDuration == 0 then
    v.page = v.elapsed / v.pageDuration + 1
    elapsed_item:add(f.page, tvb(base + 24, 8), v.page):set_generated()
  end
  return v
end

-- "page 2 at 4.312 s", or without a page number, the page's start.
local function position_text(v)
  if v.page then
    return string.format("page %d at %s", v.page, seconds(v.playTime))
  end
  return string.format("page from %s at %s", seconds(v.elapsed), seconds(v.playTime))
end

local function dissect_sync(tree, tvb)
  local v = add_sync_record(tree, tvb, 0, false)
  return string.format("sync sid=%d parent .%d %s", v.syncId, v.ipLastNumber, position_text(v))
end

local function dissect_set_monitoring(tree, tvb)
  local port = add_int32(tree, f.monitoringPort, tvb, 8, "monitoringPort",
    "where monitoring datagrams go")
  local address = add_text(tree, f.monitoringAddress, tvb, 12, 32, "monitoringAddress",
    "host text the monitoring datagrams go to", e.address_fills_field)
  local on_item = tree:add(f.monitoringOn, tvb(44, 1))
  local on = bit32.band(tvb(44, 1):uint(), 1) == 1
  on_item:set_text(field_label("monitoringOn", on and "1, on" or "0, off",
    "bit 0 switches monitoring on or off; the other bits are ignored"))
  if tvb:len() > 45 then
    tree:add(f.unread, tvb(45, math.min(tvb:len(), 48) - 45))
  end
  -- The device keeps the destination as a text of at most 39 characters.
  local destination = (address .. ":" .. tostring(port)):sub(1, 39)
  tree:add(f.destination, tvb(8, 36), destination):set_generated()
  return string.format("set monitoring %s to %s", on and "on" or "off", printable(destination))
end

local function dissect_monitoring(tree, tvb)
  local ip = add_text(tree, f.deviceIP, tvb, 8, 32, "deviceIP",
    "the address text the page gave the device", e.no_nul)
  add_clock(tree, f.packetClock, f.packetClock_time, tvb, 40, "packetClock",
    "the device's clock when the packet was made")
  local master = tvb(48, 1):uint()
  tree:add(f.isMaster, tvb(48, 1)):set_text(field_label("isMaster", tostring(master),
    master == 1 and "parent" or (master == 0 and "child" or "neither 1 nor 0")))
  add_padding(tree, tvb, 49, 7)
  local sync_tree = tree:add(tvb(56, 48), "syncPlay: the device's own sync record")
  local v = add_sync_record(sync_tree, tvb, 56, true)
  if v.size ~= 48 then
    sync_tree:add_proto_expert_info(e.size_mismatch,
      string.format("The embedded sync record's size is %d, not 48", v.size))
  end
  return string.format("monitoring %s %s sid=%d %s", printable(ip),
    master == 1 and "parent" or "child", v.syncId, position_text(v))
end

local function dissect_notify(tree, tvb)
  local sync_id = add_int32(tree, f.syncId, tvb, 8, "syncId", "the device's sync ID")
  local ip = add_text(tree, f.deviceIP, tvb, 12, 32, "deviceIP", "the device's address text",
    e.no_nul)
  add_padding(tree, tvb, 44, 4)
  add_clock(tree, f.playStartedClock, f.playStartedClock_time, tvb, 48, "playStartedClock",
    "the device's clock when the page's time stamp arrived")
  local stamp = add_text(tree, f.timeStamp, tvb, 56, 16, "timeStamp",
    "the first 15 bytes of the page's time-stamp text", e.no_nul)
  return string.format("play started %s sid=%d stamp %s", printable(ip), sync_id,
    printable(stamp))
end

local dissectors = {
  [TYPE_SET_MONITORING] = dissect_set_monitoring,
  [TYPE_MONITORING] = dissect_monitoring,
  [TYPE_NOTIFY] = dissect_notify,
  [TYPE_SYNC] = dissect_sync,
}

-- ---- The datagram ----

-- `tvb` zero-padded to `length` bytes, as a device reads a short datagram
-- (its receive buffer is zero-filled); `tvb` itself when it is long enough.
local function padded(tvb, length)
  if tvb:len() >= length then
    return tvb
  end
  local bytes = tvb:bytes()
  bytes:set_size(length)
  return bytes:tvb("Read as zero-padded")
end

function pacewire.dissector(tvb, pinfo, tree)
  -- The datagram's own length, also where the capture kept less of it.
  local length = tvb:reported_len()
  pinfo.cols.protocol = "Pacewire"
  local root = tree:add(pacewire, tvb())
  local on_sync_port = pinfo.dst_port == pacewire.prefs.sync_port
  local notes = {}

  -- Padding with zeros is how a device reads a short datagram, not how to
  -- read one the capture cut: such a datagram is only named.
  local captured = tvb:len()
  local function cut_by_the_capture(needed, what)
    if captured >= length or captured >= needed then
      return false
    end
    show_info(root, pinfo, string.format("%s, %d of its %d bytes captured", what, captured,
      length), {})
    return true
  end
  if cut_by_the_capture(HEADER_BYTES, "datagram") then
    return captured
  end

  local header = padded(tvb, HEADER_BYTES)
  local record_type = header(4, 4):le_int()
  local record = records[record_type]
  -- A device reads every type but a request as a sync play record.
  local read_as = record_type
  if not record then
    read_as = TYPE_SYNC
  end
  local layout = records[read_as]
  if cut_by_the_capture(layout.size, layout.name) then
    return captured
  end
  local data = padded(tvb, layout.size)
  local size = data(0, 4):le_int()
  add_int32(root, f.size, data, 0, "size", "bytes the record announces")
  local type_item = root:add_le(f.type, data(4, 4))

  if length < layout.read then
    root:add_proto_expert_info(e.short, string.format(
      "%d bytes; a %s record has %d: the missing bytes read as zeros%s", length, layout.name,
      layout.size, (record_type == TYPE_MONITORING or record_type == TYPE_NOTIFY)
        and ", and a monitoring tool drops it" or ""))
    table.insert(notes, string.format("short: %d of %d bytes", length, layout.size))
  elseif length > layout.size then
    root:add_proto_expert_info(e.long, string.format(
      "%d bytes; a %s record has %d: the rest is not read%s", length, layout.name, layout.size,
      (record_type == TYPE_MONITORING or record_type == TYPE_NOTIFY)
        and ", and a monitoring tool drops it" or ""))
    table.insert(notes, string.format("long: %d of %d bytes", length, layout.size))
  end

  if not record then
    local how = on_sync_port and ": devices read it as a sync play record" or ""
    type_item:add_proto_expert_info(e.unknown_type,
      string.format("Type %d is none of 1 to 4%s", record_type, how))
    table.insert(notes, string.format("unknown type %d", record_type))
  elseif record_type == TYPE_SET_MONITORING then
    if size ~= layout.size then
      root:add_proto_expert_info(e.size_unread)
    end
  elseif size ~= layout.size then
    root:add_proto_expert_info(e.size_mismatch,
      string.format("size is %d; a %s record has %d", size, layout.name, layout.size))
    table.insert(notes, string.format("size %d", size))
  end

  local info
  if record or on_sync_port then
    local record_tree = root:add(data(0, layout.size), layout.name ..
      (record and "" or " (as a device reads an unknown type)"))
    info = dissectors[read_as](record_tree, data)
  end
  if not record then
    info = string.format("type %d%s", record_type, info and (", read as " .. info) or "")
  end
  show_info(root, pinfo, info, notes)
  return length
end

-- ---- Where it applies ----

follow_port_preferences(pacewire, { "sync_port", "monitoring_port" })

-- Monitoring and notify records go to whatever port a tool listens on: taken
-- by their exact shape.
local function looks_like_a_report(tvb, pinfo, tree)
  local length = tvb:len()
  if length ~= records[TYPE_MONITORING].size and length ~= records[TYPE_NOTIFY].size then
    return false
  end
  local record = records[tvb(4, 4):le_int()]
  if not record or record.size ~= length or tvb(0, 4):le_int() ~= length then
    return false
  end
  pacewire.dissector(tvb, pinfo, tree)
  return true
end
pacewire:register_heuristic("udp", looks_like_a_report)

-- ==== Cuebell ====
--
-- The datagram is the event text and nothing else: no header, no length, no
-- type. A receiver reads it up to its first zero byte or its end and keeps at
-- most 255 bytes; the expert warnings mark datagrams of which a receiver keeps
-- less than was sent.

local cuebell = Proto("cuebell", "Cuebell event")

local MAX_TEXT_BYTES = 255
local INFO_TEXT_BYTES = 60

local cf = {
  event = ProtoField.string("cuebell.event", "event", base.UNICODE,
    "The event text as a receiver keeps it"),
  length = ProtoField.uint32("cuebell.length", "Bytes kept", base.DEC, nil, nil,
    "Bytes of the event text a receiver keeps"),
  ignored = ProtoField.bytes("cuebell.ignored", "Not kept", base.NONE,
    "Bytes a receiver drops: after a zero byte or beyond the first 255"),
}
cuebell.fields = cf

local ce = {
  empty = ProtoExpert.new("cuebell.empty", "Empty event", expert.group.PROTOCOL,
    expert.severity.NOTE),
  after_zero = ProtoExpert.new("cuebell.after_zero",
    "Bytes after a zero byte (a receiver stops at the zero)", expert.group.MALFORMED,
    expert.severity.WARN),
  too_long = ProtoExpert.new("cuebell.too_long",
    "Event longer than 255 bytes (a receiver keeps the first 255)", expert.group.MALFORMED,
    expert.severity.WARN),
}
cuebell.experts = ce

cuebell.prefs.port = Pref.uint("Event port", 55555, "UDP port of event datagrams")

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
  local event_item = root:add(cf.event, tvb(0, kept),
    kept > 0 and tvb(0, kept):string(ENC_UTF_8) or "")
  event_item:set_text(string.format('event: "%s" (the event text as a receiver keeps it)',
    printable(text)))
  root:add(cf.length, kept):set_generated()

  local notes = {}
  if kept == 0 then
    event_item:add_proto_expert_info(ce.empty)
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
    root:add_proto_expert_info(ce.after_zero, string.format(
      "A zero byte at offset %d: the %d bytes after it are not read", text_end,
      length - text_end - 1))
    table.insert(notes, string.format("%d bytes after a zero", length - text_end - 1))
  end
  if text_end > MAX_TEXT_BYTES then
    root:add_proto_expert_info(ce.too_long, string.format(
      "%d bytes of text: a receiver keeps the first %d", text_end, MAX_TEXT_BYTES))
    table.insert(notes, string.format("%d bytes, %d kept", text_end, MAX_TEXT_BYTES))
  end
  if kept < length then
    root:add(cf.ignored, tvb(kept, length - kept))
  end

  -- The info column shows the start of a long text.
  local shown = printable(text:sub(1, INFO_TEXT_BYTES))
  if kept > INFO_TEXT_BYTES then
    shown = shown .. "..."
  end
  local info = string.format('event "%s"', shown)
  show_info(root, pinfo, info, notes)
  return length
end

follow_port_preferences(cuebell, { "port" })
