-- Wireshark dissector for the CAN bridge protocol of velkor-server: on TCP,
-- every message is a two-byte little-endian body length followed by one
-- protobuf-encoded VelkorMessage (bridge/src/shared/protobuf/VelkorMessage.proto).
--
--   wireshark -X lua_script:velkor.lua capture.pcap
--   tshark -X lua_script:velkor.lua -o velkor.tcp_port:24636 -r capture.pcap -Y velkor
--
-- The schema is small and fixed, so the protobuf wire format is decoded here
-- directly: no .proto search path to configure in Wireshark.

local velkor = Proto("velkor", "Velkor CAN bridge")

local DEFAULT_PORT = 23636
velkor.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT, "TCP port of velkor-server (default 23636)")

local REQUEST_TYPES = {
    [0] = "PING", [1] = "NOTIFY_START", [2] = "NOTIFY_END", [3] = "CAN_TX", [4] = "INFO",
    [10] = "PERIODIC_START", [11] = "PERIODIC_MODIFY", [12] = "PERIODIC_STOP",
    [30] = "ISOTP_OPEN", [31] = "ISOTP_CLOSE", [32] = "ISOTP_SEND",
    [20] = "HEALTH_GET", [21] = "HEALTH_START", [22] = "HEALTH_END",
}
local ISOTP_OPEN, ISOTP_SEND = 30, 32
local PERIODIC_START, PERIODIC_MODIFY, PERIODIC_STOP = 10, 11, 12
local RESPONSE_TYPES = {
    [0] = "ACK", [1] = "SUCCESS", [2] = "ERR", [3] = "PONG", [4] = "CAN_RX", [5] = "CAN_TX",
    [6] = "CAN_TX_ERR", [7] = "CAN_IF_CONNECTED", [8] = "CAN_IF_DISCONNECTED", [9] = "INFO",
    [30] = "ISOTP_RX", [31] = "ISOTP_TX", [32] = "ISOTP_TX_ERR", [33] = "ISOTP_RX_ERR",
    [20] = "HEALTH", [21] = "CAN_STATE",
}
local CAN_STATES = {
    [0] = "ERROR-ACTIVE", [1] = "ERROR-WARNING", [2] = "ERROR-PASSIVE", [3] = "BUS-OFF",
    [4] = "STOPPED", [5] = "SLEEPING",
}

-- Field abbreviations follow the schema's names, so a display filter reads
-- like the .proto: velkor.response.responseType == 4 && velkor.canFrame.canID == 0x123
local f = {
    length = ProtoField.uint16("velkor.length", "Length", base.DEC),
    isResponse = ProtoField.bool("velkor.isResponse", "Is response"),
    request = ProtoField.bytes("velkor.request", "Request"),
    requestType = ProtoField.int32("velkor.request.requestType", "Request type", base.DEC, REQUEST_TYPES),
    requestID = ProtoField.uint32("velkor.request.requestID", "Request ID", base.HEX),
    requestIfName = ProtoField.string("velkor.request.ifName", "Interface"),
    response = ProtoField.bytes("velkor.response", "Response"),
    responseType = ProtoField.int32("velkor.response.responseType", "Response type", base.DEC, RESPONSE_TYPES),
    responseID = ProtoField.uint32("velkor.response.responseID", "Response ID", base.HEX),
    description = ProtoField.string("velkor.response.description", "Description"),
    responseIfName = ProtoField.string("velkor.response.ifName", "Interface"),
    session = ProtoField.uint16("velkor.session", "Session", base.DEC),
    canFrame = ProtoField.bytes("velkor.canFrame", "CAN frame"),
    canID = ProtoField.uint32("velkor.canFrame.canID", "Identifier", base.HEX),
    isCanFD = ProtoField.bool("velkor.canFrame.isCanFD", "CAN FD"),
    isEFFFRAME = ProtoField.bool("velkor.canFrame.isEFFFRAME", "Extended identifier"),
    isRTRFRAME = ProtoField.bool("velkor.canFrame.isRTRFRAME", "Remote request"),
    isERRFRAME = ProtoField.bool("velkor.canFrame.isERRFRAME", "Error frame"),
    isCanFDESI = ProtoField.bool("velkor.canFrame.isCanFDESI", "Error state indicator"),
    isCanFDBRS = ProtoField.bool("velkor.canFrame.isCanFDBRS", "Bit rate switch"),
    data = ProtoField.bytes("velkor.canFrame.data", "Data", base.SPACE),
    dataLength = ProtoField.uint8("velkor.canFrame.length", "Data length", base.DEC),
    velkorInfo = ProtoField.bytes("velkor.velkorInfo", "Bridge information"),
    version = ProtoField.string("velkor.velkorInfo.version", "Version"),
    interfaces = ProtoField.string("velkor.velkorInfo.interfaces", "Interface"),
    sessionPrefix = ProtoField.uint32("velkor.velkorInfo.sessionPrefix", "Session prefix", base.HEX),
    features = ProtoField.string("velkor.velkorInfo.features", "Feature"),
    listFeatures = ProtoField.bool("velkor.request.listFeatures", "List the features"),
    notifyOptions = ProtoField.bytes("velkor.notifyOptions", "Subscription options"),
    receiveTimes = ProtoField.bool("velkor.notifyOptions.receiveTimes", "Receive times"),
    errorFrames = ProtoField.bool("velkor.notifyOptions.errorFrames", "Error frames"),
    errorClassMask = ProtoField.uint32("velkor.notifyOptions.errorClassMask", "Error class mask", base.HEX),
    canFilter = ProtoField.bytes("velkor.canFilter", "Filter"),
    filterID = ProtoField.uint32("velkor.canFilter.canID", "Identifier", base.HEX),
    filterMask = ProtoField.uint32("velkor.canFilter.canMask", "Mask", base.HEX),
    filterExtended = ProtoField.bool("velkor.canFilter.extended", "Extended identifier"),
    taskID = ProtoField.uint32("velkor.request.taskID", "Task number", base.DEC),
    periodic = ProtoField.bytes("velkor.periodic", "Periodic timing"),
    periodUs = ProtoField.uint32("velkor.periodic.periodUs", "Period (us)", base.DEC),
    count = ProtoField.uint32("velkor.periodic.count", "Count", base.DEC),
    durationMs = ProtoField.uint32("velkor.periodic.durationMs", "Duration (ms)", base.DEC),
    rxTimestampNs = ProtoField.uint64("velkor.response.rxTimestampNs", "Receive time (ns since the epoch)", base.DEC),
    rxTime = ProtoField.absolute_time("velkor.response.rxTime", "Receive time", base.UTC),
    channelID = ProtoField.uint32("velkor.channelID", "ISO-TP channel", base.DEC),
    payload = ProtoField.bytes("velkor.payload", "ISO-TP message", base.SPACE),
    payloadLength = ProtoField.uint32("velkor.payload.length", "ISO-TP message length", base.DEC),
    errorNumber = ProtoField.uint32("velkor.response.errorNumber", "Error number (errno)", base.DEC),
    isotp = ProtoField.bytes("velkor.isotp", "ISO-TP channel settings"),
    isotpTxID = ProtoField.uint32("velkor.isotp.txID", "Transmit identifier", base.HEX),
    isotpRxID = ProtoField.uint32("velkor.isotp.rxID", "Receive identifier", base.HEX),
    isotpSetting = ProtoField.uint32("velkor.isotp.setting", "Setting", base.DEC),
    healthIntervalMs = ProtoField.uint32("velkor.request.healthIntervalMs", "Health interval (ms)", base.DEC),
    busHealth = ProtoField.bytes("velkor.busHealth", "Bus health"),
    canState = ProtoField.uint32("velkor.busHealth.state", "State", base.DEC, CAN_STATES),
    txErrorCounter = ProtoField.uint32("velkor.busHealth.txErrorCounter", "Transmit error counter", base.DEC),
    rxErrorCounter = ProtoField.uint32("velkor.busHealth.rxErrorCounter", "Receive error counter", base.DEC),
    countersFromErrorFrame = ProtoField.bool("velkor.busHealth.countersFromErrorFrame", "Counters of the latest error frame"),
    bitrate = ProtoField.uint32("velkor.busHealth.bitrate", "Bit rate", base.DEC),
    samplePoint = ProtoField.uint32("velkor.busHealth.samplePoint", "Sample point (0.1 %)", base.DEC),
    dataBitrate = ProtoField.uint32("velkor.busHealth.dataBitrate", "Data bit rate", base.DEC),
    dataSamplePoint = ProtoField.uint32("velkor.busHealth.dataSamplePoint", "Data sample point (0.1 %)", base.DEC),
    ctrlMode = ProtoField.uint32("velkor.busHealth.ctrlMode", "Controller mode", base.HEX),
    restartMs = ProtoField.uint32("velkor.busHealth.restartMs", "Restart (ms)", base.DEC),
    deviceStats = ProtoField.bytes("velkor.busHealth.deviceStats", "Device statistics"),
    linkStats = ProtoField.bytes("velkor.busHealth.linkStats", "Interface statistics"),
    statistic = ProtoField.uint64("velkor.busHealth.statistic", "Statistic", base.DEC),
    bridgeDrops = ProtoField.uint64("velkor.busHealth.bridgeDrops", "Dropped by the kernel for the bridge", base.DEC),
    busLoadPpm = ProtoField.uint32("velkor.busHealth.busLoadPpm", "Bus load (ppm)", base.DEC),
    busBits = ProtoField.uint64("velkor.busHealth.busBits", "Bits on the bus", base.DEC),
    loadIntervalUs = ProtoField.uint32("velkor.busHealth.loadIntervalUs", "Load interval (us)", base.DEC),
    isUp = ProtoField.bool("velkor.busHealth.isUp", "Up"),
    hasCarrier = ProtoField.bool("velkor.busHealth.hasCarrier", "Carrier"),
    unknown = ProtoField.bytes("velkor.unknown", "Unknown field"),
}
velkor.fields = f

local malformed = ProtoExpert.new("velkor.malformed", "Malformed message", expert.group.MALFORMED, expert.severity.ERROR)
local oversized = ProtoExpert.new("velkor.oversized", "Request longer than the bridge reads (1024 bytes)",
    expert.group.PROTOCOL, expert.severity.WARN)
velkor.experts = { malformed, oversized }

local WIRE_VARINT, WIRE_I64, WIRE_LEN, WIRE_I32 = 0, 1, 2, 5

-- A varint at offset: its value (kept to its low 32 bits, which is all a
-- field of this schema holds) and its size in bytes, or nil if cut short.
local function read_varint(tvb, offset, limit)
    local value, scale = 0, 1
    for i = 0, 9 do
        if offset + i >= limit then return nil end
        local byte = tvb(offset + i, 1):uint()
        if i < 5 then value = value + (byte % 128) * scale end
        scale = scale * 128
        if byte < 128 then return value % 4294967296, i + 1 end
    end
    return nil
end

-- Calls visit(number, wire_type, value, range) for every field in
-- [offset, limit); value is the number of a varint and the range of a
-- length-delimited field's bytes. False when the bytes are not protobuf.
local function each_field(tvb, offset, limit, visit)
    while offset < limit do
        local key, key_len = read_varint(tvb, offset, limit)
        if not key then return false end
        local number, wire = math.floor(key / 8), key % 8
        local start = offset
        offset = offset + key_len
        local value, range
        if wire == WIRE_VARINT then
            local n, len = read_varint(tvb, offset, limit)
            if not n then return false end
            value, offset = n, offset + len
        elseif wire == WIRE_LEN then
            local n, len = read_varint(tvb, offset, limit)
            if not n or offset + len + n > limit then return false end
            offset = offset + len
            value = tvb(offset, n)
            offset = offset + n
        elseif wire == WIRE_I64 or wire == WIRE_I32 then
            local size = wire == WIRE_I64 and 8 or 4
            if offset + size > limit then return false end
            offset = offset + size
        else
            return false
        end
        visit(number, wire, value, tvb(start, offset - start))
    end
    return true
end

-- A varint at offset as a UInt64 (all 64 bits), or nil if cut short.
local function read_varint64(tvb, offset, limit)
    local value = UInt64(0)
    for i = 0, 9 do
        if offset + i >= limit then return nil end
        local byte = tvb(offset + i, 1):uint()
        value = value:bor(UInt64(byte % 128):lshift(7 * i))
        if byte < 128 then return value end
    end
    return nil
end

local function int32(n) return n >= 2147483648 and n - 4294967296 or n end

-- Adds a field whose value came from a varint: the tree shows the decoded
-- number over the bytes of the whole field.
local function add_number(tree, field, range, value) return tree:add(field, range, value) end

local function add_unknown(tree, number, wire, range)
    tree:add(f.unknown, range):set_text(string.format("Unknown field %d (wire type %d)", number, wire))
end

-- The frame in candump notation: ID#DATA, ID#R, ID##<flags>DATA.
local function notation(frame)
    local id = frame.isEFFFRAME and string.format("%08X", frame.canID) or string.format("%03X", frame.canID)
    local data = frame.data and frame.data:bytes():tohex() or ""
    if frame.isRTRFRAME then return id .. "#R" end
    if frame.isCanFD then
        local flags = (frame.isCanFDBRS and 1 or 0) + (frame.isCanFDESI and 2 or 0)
        return string.format("%s##%X%s", id, flags, data)
    end
    return id .. "#" .. data
end

local FRAME_FIELDS = {
    [1] = "canID", [2] = "isCanFD", [3] = "isEFFFRAME", [4] = "isRTRFRAME",
    [5] = "isERRFRAME", [6] = "isCanFDESI", [7] = "isCanFDBRS",
}

local function dissect_frame(tvb, range, tree)
    local subtree = tree:add(f.canFrame, range)
    local frame = { canID = 0 }
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        local name = FRAME_FIELDS[number]
        if name and wire == WIRE_VARINT then
            if name == "canID" then
                frame.canID = value
                add_number(subtree, f.canID, field, value)
            else
                frame[name] = value ~= 0
                add_number(subtree, f[name], field, value ~= 0)
            end
        elseif number == 10 and wire == WIRE_LEN then
            frame.data = value
            subtree:add(f.data, value)
            subtree:add(f.dataLength, field, value:len()):set_generated()
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
    if not frame.data then subtree:add(f.dataLength, range, 0):set_generated() end
    local text = notation(frame)
    subtree:set_text("CAN frame: " .. text .. (frame.isERRFRAME and " (error frame)" or ""))
    return frame, text, ok
end

local function dissect_info(tvb, range, tree)
    local subtree = tree:add(f.velkorInfo, range)
    subtree:set_text("Bridge information")
    local info = { interfaces = {}, features = {} }
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if number == 1 and wire == WIRE_LEN then
            info.version = value:string(ENC_UTF_8)
            subtree:add(f.version, value)
        elseif number == 2 and wire == WIRE_LEN then
            table.insert(info.interfaces, value:string(ENC_UTF_8))
            subtree:add(f.interfaces, value)
        elseif number == 3 and wire == WIRE_VARINT then
            info.sessionPrefix = value
            add_number(subtree, f.sessionPrefix, field, value)
        elseif number == 4 and wire == WIRE_LEN then
            table.insert(info.features, value:string(ENC_UTF_8))
            subtree:add(f.features, value)
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
    return info, ok
end

-- One identifier filter, written as candump writes one: ID:MASK, with the
-- identifier format where the filter names one.
local function dissect_filter(tvb, range, tree)
    local subtree = tree:add(f.canFilter, range)
    local filter = { canID = 0, canMask = 0 }
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if number == 1 and wire == WIRE_VARINT then
            filter.canID = value
            add_number(subtree, f.filterID, field, value)
        elseif number == 2 and wire == WIRE_VARINT then
            filter.canMask = value
            add_number(subtree, f.filterMask, field, value)
        elseif number == 3 and wire == WIRE_VARINT then
            filter.extended = value ~= 0
            add_number(subtree, f.filterExtended, field, value ~= 0)
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
    local text = string.format("%X:%X", filter.canID, filter.canMask)
    if filter.extended ~= nil then text = text .. (filter.extended and " extended" or " standard") end
    subtree:set_text("Filter: " .. text)
    return text, ok
end

-- The options of a NOTIFY_START; the summary names what they ask for.
local function dissect_options(tvb, range, tree)
    local subtree = tree:add(f.notifyOptions, range)
    local asked, filters = {}, {}
    local nested_ok = true
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if number == 1 and wire == WIRE_VARINT then
            add_number(subtree, f.receiveTimes, field, value ~= 0)
            if value ~= 0 then table.insert(asked, "rx-times") end
        elseif number == 2 and wire == WIRE_VARINT then
            add_number(subtree, f.errorFrames, field, value ~= 0)
            if value ~= 0 then table.insert(asked, "error-frames") end
        elseif number == 3 and wire == WIRE_VARINT then
            add_number(subtree, f.errorClassMask, field, value)
            table.insert(asked, string.format("error-classes=0x%X", value))
        elseif number == 4 and wire == WIRE_LEN then
            local text, filter_ok = dissect_filter(tvb, value, subtree)
            table.insert(filters, text)
            nested_ok = nested_ok and filter_ok
        else
            add_unknown(subtree, number, wire, field)
        end
    end) and nested_ok
    if #filters > 0 then table.insert(asked, "filters=" .. table.concat(filters, ",")) end
    local summary = "[" .. table.concat(asked, " ") .. "]"
    subtree:set_text("Subscription options: " .. summary)
    return summary, ok
end

-- A number of microseconds as milliseconds, without trailing zeros.
local function ms_text(us)
    if us % 1000 == 0 then return string.format("%d", us / 1000) end
    return (string.format("%.3f", us / 1000):gsub("0+$", ""))
end

-- The timing of a PERIODIC_START; the summary says how the task repeats:
-- "every 10 ms", then "count=5" and "for 2000 ms" where given.
local function dissect_periodic(tvb, range, tree)
    local subtree = tree:add(f.periodic, range)
    local timing = { periodUs = 0 }
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if number == 1 and wire == WIRE_VARINT then
            timing.periodUs = value
            add_number(subtree, f.periodUs, field, value)
        elseif number == 2 and wire == WIRE_VARINT then
            timing.count = value
            add_number(subtree, f.count, field, value)
        elseif number == 3 and wire == WIRE_VARINT then
            timing.durationMs = value
            add_number(subtree, f.durationMs, field, value)
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
    local parts = { "every " .. ms_text(timing.periodUs) .. " ms" }
    if timing.count and timing.count ~= 0 then table.insert(parts, "count=" .. timing.count) end
    if timing.durationMs and timing.durationMs ~= 0 then table.insert(parts, "for " .. timing.durationMs .. " ms") end
    local summary = table.concat(parts, " ")
    subtree:set_text("Periodic timing: " .. summary)
    return summary, ok
end

-- The settings of an ISOTP_OPEN, summarised as "TX->RX" and the options
-- asked for, each as its field's name=value.
local ISOTP_SETTINGS = {
    [3] = "extendedIds", [4] = "txExtAddress", [5] = "rxExtAddress", [6] = "txPadding",
    [7] = "rxPadLength", [8] = "rxPadding", [9] = "blockSize", [10] = "stMin", [11] = "txGapUs",
    [12] = "fdFrameLength", [13] = "bitRateSwitch", [14] = "listenOnly", [15] = "receiveTimes",
}
local ISOTP_HEX = { txExtAddress = true, rxExtAddress = true, txPadding = true, rxPadding = true, stMin = true }

local function dissect_isotp(tvb, range, tree)
    local subtree = tree:add(f.isotp, range)
    local tx, rx, asked = 0, 0, {}
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        local name = ISOTP_SETTINGS[number]
        if number == 1 and wire == WIRE_VARINT then
            tx = value
            add_number(subtree, f.isotpTxID, field, value)
        elseif number == 2 and wire == WIRE_VARINT then
            rx = value
            add_number(subtree, f.isotpRxID, field, value)
        elseif name and wire == WIRE_VARINT then
            add_number(subtree, f.isotpSetting, field, value):set_text(name .. ": " .. value)
            table.insert(asked, string.format(ISOTP_HEX[name] and "%s=0x%X" or "%s=%d", name, value))
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
    local summary = string.format("%X->%X", tx, rx)
    if #asked > 0 then summary = summary .. " [" .. table.concat(asked, " ") .. "]" end
    subtree:set_text("ISO-TP channel settings: " .. summary)
    return summary, ok
end

-- An ISO-TP message: its first bytes in hex and its length.
local function payload_text(range)
    local shown = math.min(range:len(), 16)
    local text = shown > 0 and range(0, shown):bytes():tohex(false, " ") or ""
    if range:len() > shown then text = text .. " ..." end
    return string.format("[%d] %s", range:len(), text)
end

-- The names of the statistics, by field number, as the schema has them.
local DEVICE_STATS = { "busError", "errorWarning", "errorPassive", "busOff", "arbitrationLost", "restarts" }
local LINK_STATS = { "rxPackets", "rxBytes", "rxErrors", "rxDropped", "rxOverErrors", "txPackets", "txBytes",
    "txErrors", "txDropped", "txFifoErrors", "txCarrierErrors", "rxMissedErrors" }

-- The 64-bit value of a varint field whose whole range (key and value) is given.
local function field_uint64(tvb, field)
    local _, key_len = read_varint(tvb, field:offset(), field:offset() + field:len())
    return read_varint64(tvb, field:offset() + key_len, field:offset() + field:len())
end

local function dissect_statistics(tvb, range, tree, item, title, names)
    local subtree = tree:add(item, range)
    subtree:set_text(title)
    return each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if names[number] and wire == WIRE_VARINT then
            subtree:add(f.statistic, field, field_uint64(tvb, field)):set_text(
                names[number] .. ": " .. tostring(field_uint64(tvb, field)))
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
end

-- A BusHealth; the summary gives the state, the counters, the bit rate and
-- the load: "ERROR-WARNING tx=96 rx=0 500000 bit/s load=12.34%".
local function dissect_health(tvb, range, tree)
    local subtree = tree:add(f.busHealth, range)
    local h = {}
    local numbers = { [2] = f.txErrorCounter, [3] = f.rxErrorCounter, [5] = f.bitrate, [6] = f.samplePoint,
        [7] = f.dataBitrate, [8] = f.dataSamplePoint, [9] = f.ctrlMode, [10] = f.restartMs,
        [14] = f.busLoadPpm, [16] = f.loadIntervalUs }
    local nested_ok = true
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if number == 1 and wire == WIRE_VARINT then
            h.state = value
            add_number(subtree, f.canState, field, value)
        elseif numbers[number] and wire == WIRE_VARINT then
            h[number] = value
            add_number(subtree, numbers[number], field, value)
        elseif number == 4 and wire == WIRE_VARINT then
            subtree:add(f.countersFromErrorFrame, field, value ~= 0)
        elseif (number == 13 or number == 15) and wire == WIRE_VARINT then
            subtree:add(number == 13 and f.bridgeDrops or f.busBits, field, field_uint64(tvb, field))
        elseif number == 17 and wire == WIRE_VARINT then
            subtree:add(f.isUp, field, value ~= 0)
        elseif number == 18 and wire == WIRE_VARINT then
            subtree:add(f.hasCarrier, field, value ~= 0)
        elseif number == 11 and wire == WIRE_LEN then
            nested_ok = dissect_statistics(tvb, value, subtree, f.deviceStats, "Device statistics", DEVICE_STATS)
                and nested_ok
        elseif number == 12 and wire == WIRE_LEN then
            nested_ok = dissect_statistics(tvb, value, subtree, f.linkStats, "Interface statistics", LINK_STATS)
                and nested_ok
        else
            add_unknown(subtree, number, wire, field)
        end
    end)
    local parts = { h.state and (CAN_STATES[h.state] or ("state " .. h.state)) or "no state" }
    if h[2] then table.insert(parts, string.format("tx=%d rx=%d", h[2], h[3] or 0)) end
    table.insert(parts, h[5] and (h[5] .. " bit/s") or "no bit rate")
    if h[14] then table.insert(parts, string.format("load=%d.%02d%%", math.floor(h[14] / 10000), math.floor(h[14] / 100) % 100)) end
    local summary = table.concat(parts, " ")
    subtree:set_text("Bus health: " .. summary)
    return summary, ok and nested_ok
end

-- Nanoseconds since the epoch as seconds with nine decimals.
local function ns_text(ns)
    local billion = UInt64(1000000000)
    return string.format("%s.%09d", tostring(ns / billion), (ns % billion):tonumber())
end

-- Request or response: the two share their layout up to the frame and info.
local function dissect_body(tvb, range, tree, is_request)
    local subtree = tree:add(is_request and f.request or f.response, range)
    subtree:set_text(is_request and "Request" or "Response")
    local m = { type = 0, id = 0 }
    local nested_ok = true
    local ok = each_field(tvb, range:offset(), range:offset() + range:len(), function(number, wire, value, field)
        if number == 1 and wire == WIRE_VARINT then
            m.type = int32(value)
            m.type_present = true
            add_number(subtree, is_request and f.requestType or f.responseType, field, m.type)
        elseif number == 2 and wire == WIRE_VARINT then
            m.id = value
            add_number(subtree, is_request and f.requestID or f.responseID, field, value)
            if value ~= 0 then subtree:add(f.session, field, math.floor(value / 65536)):set_generated() end
        elseif is_request and number == 3 and wire == WIRE_LEN then
            m.ifName = value:string(ENC_UTF_8)
            subtree:add(f.requestIfName, value)
        elseif not is_request and number == 3 and wire == WIRE_LEN then
            m.description = value:string(ENC_UTF_8)
            subtree:add(f.description, value)
        elseif not is_request and number == 4 and wire == WIRE_LEN then
            m.ifName = value:string(ENC_UTF_8)
            subtree:add(f.responseIfName, value)
        elseif (is_request and number == 4 or not is_request and number == 5) and wire == WIRE_LEN then
            local frame_ok
            m.frame, m.frameText, frame_ok = dissect_frame(tvb, value, subtree)
            nested_ok = nested_ok and frame_ok
        elseif not is_request and number == 6 and wire == WIRE_LEN then
            local info_ok
            m.info, info_ok = dissect_info(tvb, value, subtree)
            nested_ok = nested_ok and info_ok
        elseif is_request and number == 5 and wire == WIRE_LEN then
            local options_ok
            m.options, options_ok = dissect_options(tvb, value, subtree)
            nested_ok = nested_ok and options_ok
        elseif is_request and number == 8 and wire == WIRE_VARINT then
            m.taskID = value
            add_number(subtree, f.taskID, field, value)
        elseif is_request and number == 9 and wire == WIRE_LEN then
            -- One frame of a task's sequence, in its turn.
            local frame_text, frame_ok
            _, frame_text, frame_ok = dissect_frame(tvb, value, subtree)
            m.sequence = m.sequence or {}
            table.insert(m.sequence, frame_text)
            nested_ok = nested_ok and frame_ok
        elseif is_request and number == 6 and wire == WIRE_LEN then
            local periodic_ok
            m.periodic, periodic_ok = dissect_periodic(tvb, value, subtree)
            nested_ok = nested_ok and periodic_ok
        elseif is_request and number == 10 and wire == WIRE_VARINT then
            m.healthIntervalMs = value
            add_number(subtree, f.healthIntervalMs, field, value)
        elseif not is_request and number == 8 and wire == WIRE_LEN then
            local health_ok
            m.health, health_ok = dissect_health(tvb, value, subtree)
            nested_ok = nested_ok and health_ok
        elseif is_request and number == 7 and wire == WIRE_VARINT then
            m.listFeatures = value ~= 0
            subtree:add(f.listFeatures, field, m.listFeatures)
        elseif not is_request and number == 7 and wire == WIRE_VARINT then
            local _, key_len = read_varint(tvb, field:offset(), field:offset() + field:len())
            local ns = read_varint64(tvb, field:offset() + key_len, field:offset() + field:len())
            m.rxTimestampNs = ns
            subtree:add(f.rxTimestampNs, field, ns)
            local billion = UInt64(1000000000)
            subtree:add(f.rxTime, field, NSTime.new((ns / billion):tonumber(), (ns % billion):tonumber()))
                :set_generated()
        elseif (is_request and number == 15 or not is_request and number == 13) and wire == WIRE_VARINT then
            m.channelID = value
            add_number(subtree, f.channelID, field, value)
        elseif is_request and number == 16 and wire == WIRE_LEN then
            local isotp_ok
            m.isotp, isotp_ok = dissect_isotp(tvb, value, subtree)
            nested_ok = nested_ok and isotp_ok
        elseif (is_request and number == 17 or not is_request and number == 14) and wire == WIRE_LEN then
            m.payload = payload_text(value)
            subtree:add(f.payload, value)
            subtree:add(f.payloadLength, field, value:len()):set_generated()
        elseif not is_request and number == 15 and wire == WIRE_VARINT then
            m.errorNumber = value
            add_number(subtree, f.errorNumber, field, value)
        else
            add_unknown(subtree, number, wire, field)
        end
    end) and nested_ok
    if not m.type_present then
        -- proto3 leaves a type of 0 off the wire: PING and ACK carry no type bytes.
        subtree:add(is_request and f.requestType or f.responseType, range, 0):set_generated()
    end
    local names = is_request and REQUEST_TYPES or RESPONSE_TYPES
    m.typeName = names[m.type] or ("type " .. m.type)
    return m, ok
end

local function request_summary(m)
    local parts = { m.typeName }
    if m.ifName then table.insert(parts, m.ifName) end
    local periodic = m.type == PERIODIC_START or m.type == PERIODIC_MODIFY or m.type == PERIODIC_STOP
    if periodic and m.taskID then
        -- A numbered task is named by its number; its frames go in turn.
        table.insert(parts, "task=" .. m.taskID)
        if m.type ~= PERIODIC_STOP then
            table.insert(parts, m.sequence and table.concat(m.sequence, " ") or m.frameText or "000#")
        end
    elseif m.type == 3 or m.type == PERIODIC_START or m.type == PERIODIC_MODIFY then
        table.insert(parts, m.frameText or "000#")
    elseif m.type == PERIODIC_STOP then
        -- A task is named by its frame's identifier: the data does not count.
        table.insert(parts, m.frameText and m.frameText:match("^[^#]+") or "000")
    end
    if m.periodic then table.insert(parts, m.periodic) end
    if m.channelID then table.insert(parts, "channel=" .. m.channelID) end
    if m.isotp then table.insert(parts, m.isotp) end
    if m.payload then table.insert(parts, m.payload) end
    if m.listFeatures then table.insert(parts, "+features") end
    if m.healthIntervalMs then table.insert(parts, "every " .. m.healthIntervalMs .. " ms") end
    if m.id ~= 0 then table.insert(parts, string.format("id=0x%08X", m.id)) end
    if m.options then table.insert(parts, m.options) end
    return table.concat(parts, " ")
end

local function response_summary(m)
    local parts = { m.typeName }
    if m.ifName then table.insert(parts, m.ifName) end
    if m.frameText then table.insert(parts, m.frameText) end
    if m.channelID then table.insert(parts, "channel=" .. m.channelID) end
    if m.payload then table.insert(parts, m.payload) end
    if m.errorNumber then table.insert(parts, "errno=" .. m.errorNumber) end
    if m.rxTimestampNs then table.insert(parts, "@" .. ns_text(m.rxTimestampNs)) end
    if m.health then table.insert(parts, m.health) end
    if m.info then
        table.insert(parts, string.format("%s [%s] prefix=0x%08X", m.info.version or "?",
            table.concat(m.info.interfaces, " "), m.info.sessionPrefix or 0))
        if #m.info.features > 0 then
            table.insert(parts, "features=[" .. table.concat(m.info.features, " ") .. "]")
        end
    end
    if m.id ~= 0 then table.insert(parts, string.format("id=0x%08X", m.id)) end
    if m.description then
        local text = m.description
        if m.type == 6 then text = "error " .. text end
        table.insert(parts, '"' .. text .. '"')
    end
    return table.concat(parts, " ")
end

local pdus_in_packet = 0

local function dissect_pdu(tvb, pinfo, tree)
    local length = tvb(0, 2):le_uint()
    local root = tree:add(velkor, tvb(0, 2 + length))
    local length_item = root:add_le(f.length, tvb(0, 2))
    local is_response, summary = false, nil
    local body_ok = each_field(tvb, 2, 2 + length, function(number, wire, value, field)
        if number == 1 and wire == WIRE_VARINT then
            is_response = value ~= 0
            add_number(root, f.isResponse, field, is_response)
        end
    end)
    local request, response
    if body_ok then
        each_field(tvb, 2, 2 + length, function(number, wire, value, field)
            if number == 2 and wire == WIRE_LEN then
                request, body_ok = dissect_body(tvb, value, root, true)
            elseif number == 3 and wire == WIRE_LEN then
                response, body_ok = dissect_body(tvb, value, root, false)
            elseif number ~= 1 then
                add_unknown(root, number, wire, field)
            end
        end)
    end
    -- The bridge reads a message's request unless it is marked a response,
    -- which it echoes back unchanged.
    if not body_ok then
        root:add_proto_expert_info(malformed)
        summary = "malformed message"
    elseif is_response then
        summary = response and response_summary(response) or "ACK"
    elseif request then
        summary = request_summary(request)
    else
        summary = "empty request (PING without id)"
    end
    -- A session with an ISO-TP channel open reads longer requests: its sends.
    local long_send = request and request.type == ISOTP_SEND
    if not is_response and length > 1024 and not long_send then length_item:add_proto_expert_info(oversized) end
    root:append_text(", " .. summary)

    pdus_in_packet = pdus_in_packet + 1
    if pdus_in_packet == 1 then
        pinfo.cols.info:set(summary)
    else
        pinfo.cols.info:append(", " .. summary)
    end
    return 2 + length
end

local function pdu_length(tvb, pinfo, offset)
    return 2 + tvb(offset, 2):le_uint()
end

function velkor.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "VELKOR"
    pdus_in_packet = 0
    dissect_tcp_pdus(tvb, tree, 2, pdu_length, dissect_pdu, true)
    return tvb:len()
end

local registered_port = nil
local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port then tcp:remove(registered_port, velkor) end
    registered_port = velkor.prefs.tcp_port
    tcp:add(registered_port, velkor)
end

function velkor.prefs_changed()
    if registered_port ~= velkor.prefs.tcp_port then register_port() end
end

register_port()
