// The eight OPC UA block types: the server block and its four variable blocks, the client
// block and its read and write item blocks. The records are read and checked at load time;
// setup hands them to the server and client glue; each run exchanges values with the glue's
// slots and sets the block's outputs (status, connection state, the items' values).
#include "opcua/opcua_blocks.h"

#include <atomic>
#include <cstring>

#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "opcua/client_glue.h"
#include "opcua/server_glue.h"
#include "platform/time.h"

namespace {

// The instance header comes first in this and the other block structs: the engine passes an
// fb_instance pointer, and the code casts it to the struct that fits the type code. A member
// placed before hdr would break those casts.
struct server_inst {
  fb_instance hdr;
  uint16_t port;
  uint8_t max_connections;
  uint8_t login;
  const char* user_name;
  const char* password;
  // Null until fb_opcua_set_server; until then parent_server returns null and the variable blocks
  // below this one leave the server alone.
  opcua_server* server;
};

// 0x8d to 0x90: the variable blocks (the text fields of 0x8d/0x8f stay empty, the type of
// 0x8e/0x90 is String).
struct var_inst {
  fb_instance hdr;
  const char* id;
  const char* display_name;
  const char* description;
  const char* folder_path;
  const char* value_text;
  // For the two text types create sets this to opcua_type_string, since their records carry no
  // type byte.
  uint8_t ua_type;
  uint16_t timeout;
  uint8_t write_back;
};

struct client_inst {
  fb_instance hdr;
  const char* host;
  uint16_t port;
  uint8_t login;
  const char* user_name;
  const char* password;
  opcua_client* client;
  uint8_t enable;
  uint8_t connected;  // written by this block's run, read by its items' runs (other tasks too)
  // The connect count up to which the write items were last served; exec_client compares it with
  // the glue's count to notice a new connection.
  uint32_t count_seen;
};

// Shared by write and read items. A write item has timeout and write_back at 0 and keeps index at
// -1, as only read items are given an index in the glue's item list.
struct item_inst {
  fb_instance hdr;
  const char* node_id;
  uint8_t ua_type;
  uint16_t timeout;
  uint8_t write_back;
  int32_t index;
};

// The third number is 4 for the types to which fb_opcua_create adds state words 2 to 4, and 1 for
// the others. It has to follow any change to those loops.
fb_pool pools[] = {
    {fb_opcua_server_code, sizeof(server_inst), 1, 1},   {fb_opcua_var_code, sizeof(var_inst), 1, 0},
    {fb_opcua_text_code, sizeof(var_inst), 1, 0},        {fb_opcua_var_rw_code, sizeof(var_inst), 4, 1},
    {fb_opcua_text_rw_code, sizeof(var_inst), 4, 1},     {fb_opcua_client_code, sizeof(client_inst), 1, 1},
    {fb_opcua_write_item_code, sizeof(item_inst), 1, 0}, {fb_opcua_read_item_code, sizeof(item_inst), 4, 1},
};

fb_pool* pool_of(uint8_t code) {
  for (fb_pool& p : pools)
    if (p.type_code == code) return &p;
  return nullptr;
}

constexpr uint8_t flag_timeout = 0x01;  // bit 8 of state word 1: a time-out is running
// Kept in word 4 of a read item while there is no connection. As a status code above 0xFFFF it
// equals no 16-bit quality, so the first value read after a reconnect counts as changed even if
// the value itself is the same as before.
constexpr UA_StatusCode not_connected_mark = UA_STATUSCODE_BADCOMMUNICATIONERROR;

// A read item's status before its first value that says the server refused its monitored item
// (BadNotConnected is the glue's own: no session, or not set up yet).
bool item_failed(uint32_t status) {
  return UA_StatusCode_isBad(status) && status != UA_STATUSCODE_BADNOTCONNECTED;
}

// The quality shown with a read item's value: word 4 holds a quality, or a status code (the
// not-connected mark, a refused item) that no quality takes.
uint16_t shown_quality(uint32_t word4) {
  // For example, the not-connected mark is above 0xFFFF and maps to q_sensor_failure, while a word
  // that holds a plain quality passes through unchanged.
  return word4 > 0xFFFF ? opcua_status_to_quality(word4) : static_cast<uint16_t>(word4);
}

// A bounded reader of the type data of a block record.
struct reader {
  const uint8_t* rec;
  uint16_t len;
  // Type data starts after the 6-byte record head; fb_opcua_create refuses shorter records before
  // it builds a reader.
  uint16_t off = 6;
  // Stays false after the first failed read, and later reads then return 0 or the empty string. A
  // caller can therefore read all its fields in a row and test ok once at the end.
  bool ok = true;
  uint8_t u8() {
    if (!ok || off + 1 > len) return ok = false, 0;
    return rec[off++];
  }
  uint16_t u16() {
    // The sum is computed as int, so it cannot wrap at 65535. With len 8 and off 7, 7 + 2 = 9
    // exceeds 8: the read fails and off stays where it was.
    if (!ok || off + 2 > len) return ok = false, 0;
    // Least significant byte first: the bytes 0x34 0x12 give 0x1234.
    uint16_t v = static_cast<uint16_t>(rec[off] | (rec[off + 1] << 8));
    off = static_cast<uint16_t>(off + 2);
    return v;
  }
  const char* text() {
    const char* t = nullptr;
    // fb_record_text gets off by address and moves it past the text. On failure the result is the
    // empty string, not null, so the pointer can be used before ok is tested.
    if (!ok || !fb_record_text(rec, len, &off, &t)) return ok = false, empty_string();
    return t;
  }
};

fb_link* input_link(const fb_instance* inst, uint8_t input) { return fb_find_source(inst, input, 0).link; }
fb_param* param_1(const fb_instance* inst) { return fb_find_source(inst, 0, 1).param; }

// The server block is whatever feeds input 1. The type code must be checked before the cast,
// because a link from another block type would otherwise be read as a server_inst. Null means no
// link, a wrong source or a server not yet set.
opcua_server* parent_server(const fb_instance* inst) {
  fb_link* l = input_link(inst, 1);
  if (!l || fb_type_code(l->source) != fb_opcua_server_code) return nullptr;
  return reinterpret_cast<server_inst*>(l->source)->server;
}

// Returns the client block and not the glue's client, since a read item also needs the block's
// connected flag. A block whose client is not set gives null, so callers can use c->client without
// a further test.
client_inst* parent_client(const fb_instance* inst) {
  fb_link* l = input_link(inst, 1);
  if (!l || fb_type_code(l->source) != fb_opcua_client_code) return nullptr;
  auto* c = reinterpret_cast<client_inst*>(l->source);
  return c->client ? c : nullptr;
}

// The bytes a value cell carries to a node: its 32-bit value, least significant byte first,
// widened with zero bytes for the 8-byte types; a Boolean as 0 or 1.
struct value_bytes {
  alignas(8) uint8_t b[8] = {};
  value_bytes(uint8_t ua_type, uint32_t v) {
    if (ua_type == UA_TYPES_BOOLEAN) v = v != 0 ? 1 : 0;
    // A value of 258 gives the bytes 02 01 00 00 00 00 00 00; a Boolean cell holding 5 gives 01
    // followed by zeros. A Float's bit pattern is copied as it is.
    std::memcpy(b, &v, 4);
  }
};

value_cell cell(uint8_t type, uint16_t quality, uint32_t value) {
  value_cell c{};
  c.type = type;
  c.quality = quality;
  c.value = value;
  return c;
}

uint8_t connected_of(client_inst* c) {
  // The acquire load pairs with the release store in exec_client, as the item may run in another
  // task than its client block.
  return std::atomic_ref<uint8_t>(c->connected).load(std::memory_order_acquire);
}

// Step 6 of the read-write types and step 4 of the read item: the change is kept and shown.
void on_changed(fb_instance* inst, uint16_t timeout, uint8_t write_back, const value_cell& v, uint32_t now) {
  fb_param* p = param_1(inst);
  // Only a value of good quality is stored, so a fault does not overwrite the last good parameter.
  // A block with a time-out stores nothing, even with write_back set: its shown value is meant to
  // fall back to 0.
  if (write_back && timeout == 0 && v.quality == 0 && p) {
    stored_value sv{};
    sv.type = v.type;
    sv.value = v.value;
    fb_write_param(p, &sv);
    // Taken right after the block's own write, with the result dropped, so that this write does
    // not stay marked as a change of the parameter.
    fb_param_take_changed(p);
  }
  if (timeout != 0) {
    fb_set_type_flags(inst, static_cast<uint8_t>(fb_type_flags(inst) | flag_timeout));
    // Every change restarts the time-out from now, so a value that keeps changing faster than the
    // time-out does not drop to 0.
    fb_set_word_value(inst, 2, now);
  }
  fb_write_output(inst, 1, &v);
}

// The time-out rule: a shown value drops to 0 once the time-out has passed since the last change.
bool timeout_ran_out(fb_instance* inst, uint16_t timeout, uint32_t now) {
  // With a time-out of 500 and a change at 1000, a run at 1499 has 499 elapsed and returns false;
  // a run at 1500 returns true. With a time-out of 0 the flag is not set in the first place.
  if (!(fb_type_flags(inst) & flag_timeout) || clock_elapsed(now, fb_word_value(inst, 2)) < timeout)
    return false;
  // Clearing the flag makes the drop to 0 happen once per change; the flag is set again only by
  // the next change.
  fb_set_type_flags(inst, static_cast<uint8_t>(fb_type_flags(inst) & ~flag_timeout));
  return true;
}

// On the first run with write-back and no time-out, the stored parameter is shown before the
// variable is read. True when that happened (nothing else is done in that run).
bool initial_from_param(fb_instance* inst, uint16_t timeout, uint8_t write_back, uint8_t wt,
                        bool check_type) {
  if (!fb_first_run(inst) || !write_back || timeout != 0) return false;
  fb_param* p = param_1(inst);
  if (!p) return false;
  const stored_value sv = fb_param_value(p);
  // A Boolean result of a text block passes check_type as false and so accepts a parameter of
  // another type; a variable block insists on its own value type.
  if (check_type && sv.type != wt) return false;
  value_cell c = cell(wt, 0, 0);
  value_load(&sv, &c);
  fb_write_output(inst, 1, &c);
  // State words 3 and 4 are left as they were, so the next run compares the variable with them as
  // if nothing had been shown.
  return true;
}

// Sends input 2 to the server variable, on the first run and then only on a change. The operand is
// read before the decision because that read is what reports the change; its quality travels along
// as the status of the variable.
void exec_var(var_inst* v) {
  fb_instance* inst = &v->hdr;
  if (!input_link(inst, 1) || !input_link(inst, 2)) return;
  const uint8_t wt = opcua_type_value_type(v->ua_type);
  value_cell work = cell(wt, 0, 0);
  bool changed = false;
  fb_read_operand(inst, 2, 0, wt, &work, &changed);
  if (!fb_should_compute(inst, fb_on_change_or_first, changed)) return;
  opcua_server* s = parent_server(inst);
  if (!s) return;
  value_bytes b(v->ua_type, work.value);
  opcua_server_write_value(opcua_server_ua(s), v->id, v->ua_type, b.b, opcua_quality_to_status(work.quality));
}

// Writes the fixed text when the trigger on input 2 changes to a non-zero value, or has one on the
// first run. A trigger that falls to 0 writes nothing, so the variable keeps the text.
void exec_text(var_inst* v) {
  fb_instance* inst = &v->hdr;
  fb_link* trigger = input_link(inst, 2);
  if (!input_link(inst, 1) || !trigger) return;
  const bool changed = fb_link_take_changed(trigger);
  if (!fb_should_compute(inst, fb_on_change_or_first, changed)) return;
  const value_cell seen = fb_link_seen(trigger);
  if (seen.value == 0) return;
  opcua_server* s = parent_server(inst);
  if (!s) return;
  // Borrows the text of the block without copying it, with the length excluding the terminator. It
  // must not be cleared like an allocated UA_String.
  UA_String text{std::strlen(v->value_text), reinterpret_cast<UA_Byte*>(const_cast<char*>(v->value_text))};
  opcua_server_write_value(opcua_server_ua(s), v->id, opcua_type_string, &text,
                           opcua_quality_to_status(seen.quality));
}

// Polls the variable on each run and compares it with word 3 (last value) and word 4 (last
// quality). The output is written only when one of them differs or the time-out ends, not on every
// run.
void exec_var_rw(var_inst* v, uint32_t now) {
  fb_instance* inst = &v->hdr;
  if (!input_link(inst, 1)) return;
  const uint8_t wt = opcua_type_value_type(v->ua_type);
  if (initial_from_param(inst, v->timeout, v->write_back, wt, true)) return;
  opcua_server* s = parent_server(inst);
  if (!s) return;
  uint32_t value = 0;
  int32_t type = v->ua_type;
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  opcua_server_read_value(opcua_server_ua(s), v->id, &type, &value, 4, &status);
  // Any non-zero Boolean becomes 1 before the comparison, so a stored byte going from 1 to 255 is
  // not taken for a change.
  if (type == UA_TYPES_BOOLEAN && value != 0) value = 1;
  // The comparison uses the quality and not the status: two status codes that both map to
  // q_sensor_failure do not count as a change.
  const uint16_t q = opcua_status_to_quality(status);
  if (value != fb_word_value(inst, 3) || q != fb_word_value(inst, 4)) {
    fb_set_word_value(inst, 3, value);
    fb_set_word_value(inst, 4, q);
    on_changed(inst, v->timeout, v->write_back, cell(wt, q, value), now);
  } else if (timeout_ran_out(inst, v->timeout, now)) {
    // Words 3 and 4 keep the old value, so the output stays at 0 until the variable takes another
    // value or quality; writing the same value again does not bring it back.
    const value_cell zero = cell(wt, 0, 0);
    fb_write_output(inst, 1, &zero);
  }
}

// The text counterpart of exec_var_rw: the output is a Boolean that tells whether the variable's
// text matches value_text, and word 3 holds the last match result.
void exec_text_rw(var_inst* v, uint32_t now) {
  fb_instance* inst = &v->hdr;
  if (!input_link(inst, 1)) return;
  if (initial_from_param(inst, v->timeout, v->write_back, vt_bool, false)) return;
  opcua_server* s = parent_server(inst);
  if (!s) return;
  size_t length = 0;
  int match = 0;
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  opcua_server_match_text(opcua_server_ua(s), v->id, v->value_text, &length, &status, &match);
  const uint16_t q = opcua_status_to_quality(status);
  // A length of 0 is not treated as a change. If the text matched and is then emptied, the output
  // stays at 1 until another text arrives or the time-out runs out.
  if (length > 0 && (static_cast<uint32_t>(match) != fb_word_value(inst, 3) || q != fb_word_value(inst, 4))) {
    fb_set_word_value(inst, 3, static_cast<uint32_t>(match));
    fb_set_word_value(inst, 4, q);
    on_changed(inst, v->timeout, v->write_back, cell(vt_bool, q, static_cast<uint32_t>(match)), now);
  } else if (timeout_ran_out(inst, v->timeout, now)) {
    const value_cell zero = cell(vt_bool, 0, 0);
    fb_write_output(inst, 1, &zero);
  }
}

// The UA type a value of the diagram is written as after a new connection.
int32_t ua_type_of_value(uint8_t vt) {
  switch (vt) {
    case vt_bool: return UA_TYPES_BOOLEAN;
    case vt_float: return UA_TYPES_FLOAT;
    case vt_int: return UA_TYPES_INT32;
    case vt_uint: return UA_TYPES_UINT32;
    // The caller skips a value type that has no UA counterpart here.
    default: return -1;
  }
}

// Publishes the connection state for the items and as output 2, and sends the write items' values
// again after a reconnect. The glue drops writes made without a session, so without this step the
// remote nodes would keep old values until the next change.
void exec_client(client_inst* c) {
  fb_instance* inst = &c->hdr;
  value_cell en = cell(vt_bool, 0, 0);
  bool changed = false;
  fb_read_operand(inst, 2, 1, vt_bool, &en, &changed);
  if (fb_should_compute(inst, fb_on_change_or_first, changed)) c->enable = en.value != 0 ? 1 : 0;
  uint8_t connected = 0;
  if (c->client) {
    uint32_t count = 0;
    connected = opcua_client_status(c->client, &count) ? 1 : 0;
    // Stored before the items are served again, and with release order for the read items that may
    // run in other tasks.
    std::atomic_ref<uint8_t>(c->connected).store(connected, std::memory_order_release);
    if (fb_first_run(inst)) {
      // The first run only takes the count as its starting point; the write items send their
      // values on their own first run.
      c->count_seen = count;
    } else if (count != c->count_seen && connected) {
      c->count_seen = count;
      // A new connection: the remote nodes get the current values of the write items again.
      for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
        fb_link* l = fb_iter_link(it);
        // Output 1 carries the items. The type check also protects the cast to item_inst below.
        if (l->cfg.src_out != 1 || fb_type_code(l->dest) != fb_opcua_write_item_code) continue;
        fb_link* value_link = input_link(l->dest, 2);
        // A link never written still holds its initial cell: it has no value to send.
        if (!value_link || fb_link_stores(value_link) == 0) continue;
        const value_cell seen = fb_link_seen(value_link);
        const int32_t t = ua_type_of_value(seen.type);
        if (t < 0) continue;
        value_bytes b(static_cast<uint8_t>(t), seen.value);
        opcua_client_write_item(c->client, reinterpret_cast<item_inst*>(l->dest)->node_id, t, b.b,
                                UA_STATUSCODE_GOOD);
      }
    }
  }
  // Bit 0 is the enable input and bit 1 the session: 3 means enabled and connected, 1 enabled but
  // without a session.
  const value_cell state = cell(vt_uint, 0, (c->enable ? 1u : 0u) | (connected ? 2u : 0u));
  fb_write_output(inst, 2, &state);
}

// Same course as exec_var, but the value goes to the client thread through the glue, so the block
// does not wait for the network. A value dropped for want of a session is sent by exec_client
// after the next connect.
void exec_write_item(item_inst* w) {
  fb_instance* inst = &w->hdr;
  if (!input_link(inst, 1) || !input_link(inst, 2)) return;
  client_inst* c = parent_client(inst);
  if (!c) return;
  const uint8_t wt = opcua_type_value_type(w->ua_type);
  value_cell work = cell(wt, 0, 0);
  bool changed = false;
  fb_read_operand(inst, 2, 0, wt, &work, &changed);
  if (!fb_should_compute(inst, fb_on_change_or_first, changed)) return;
  value_bytes b(w->ua_type, work.value);
  opcua_client_write_item(c->client, w->node_id, w->ua_type, b.b, opcua_quality_to_status(work.quality));
}

// Word 3 holds the last value; word 4 holds its quality or, above 0xFFFF, a status code. Output 1
// is the value and output 2 the status. What a lost connection does depends on the settings:
// write_back keeps the shown value, a time-out lets it run out, and with neither the value is
// marked as failed.
void exec_read_item(item_inst* r, uint32_t now) {
  fb_instance* inst = &r->hdr;
  if (!input_link(inst, 1)) return;
  client_inst* c = parent_client(inst);
  if (!c || r->index < 0) return;
  const uint8_t wt = opcua_type_value_type(r->ua_type);
  value_cell v = cell(wt, 0, 0);
  value_cell st = cell(vt_uint, 0, 0);
  bool changed = false;
  if (connected_of(c)) {
    uint32_t value = 0;
    uint32_t status = UA_STATUSCODE_GOOD;
    const int32_t len =
        opcua_client_read_item(c->client, static_cast<uint32_t>(r->index), nullptr, &value, 4, &status);
    if (r->ua_type == UA_TYPES_BOOLEAN && value != 0) value = 1;
    const uint16_t q = opcua_status_to_quality(status);
    // A length of 0 means no value has arrived yet and -1 an error of the read; neither may
    // replace the stored value with the 0 that the local variable started with.
    if (len > 0 && (value != fb_word_value(inst, 3) || q != fb_word_value(inst, 4))) {
      fb_set_word_value(inst, 3, value);
      fb_set_word_value(inst, 4, q);
      changed = true;
    } else if (len == 0 && item_failed(status) && fb_word_value(inst, 4) != status) {
      // No value, and the server refused the item (an unknown node): the last value is shown
      // with the quality of the item's own status; word 4 keeps the status until a value arrives.
      fb_set_word_value(inst, 4, status);
      changed = true;
    }
    // Built from the state words and not from the local value, so that a refused item shows its
    // last value and the time-out branch below has the right quality.
    v = cell(wt, shown_quality(fb_word_value(inst, 4)), fb_word_value(inst, 3));
    st.value = status;
  } else if (r->write_back) {
    // The stored parameter bridges the time until the first connection, but only on the first run
    // and without a time-out. After that a disconnected block with write_back leaves its outputs
    // as they are.
    if (fb_first_run(inst) && r->timeout == 0) {
      fb_param* p = param_1(inst);
      if (p) {
        const stored_value sv = fb_param_value(p);
        // A parameter of another type is ignored, as its 32 bits would be misread as this item's
        // type.
        if (sv.type == wt) {
          const value_cell out = cell(wt, 0, sv.value);
          fb_write_output(inst, 1, &out);
          return;
        }
      }
    }
  } else if (r->timeout == 0) {
    v = cell(wt, q_sensor_failure, fb_word_value(inst, 3));
    // Replaces the old quality, so that the next value received is shown as a change and lifts the
    // failure mark.
    fb_set_word_value(inst, 4, not_connected_mark);
    st.value = not_connected_mark;
    changed = true;
  }
  if (changed) {
    fb_param* p = param_1(inst);
    // The disconnected branch sets q_sensor_failure, so a lost connection does not reach the
    // stored parameter.
    if (r->write_back && r->timeout == 0 && v.quality == 0 && p) {
      stored_value sv{};
      sv.type = wt;
      sv.value = v.value;
      fb_write_param(p, &sv);
      fb_param_take_changed(p);
    }
    if (r->timeout != 0) {
      fb_set_type_flags(inst, static_cast<uint8_t>(fb_type_flags(inst) | flag_timeout));
      fb_set_word_value(inst, 2, now);
    }
    fb_write_output(inst, 1, &v);
    fb_write_output(inst, 2, &st);
  } else if (timeout_ran_out(inst, r->timeout, now)) {
    // Both outputs fall to 0 while words 3 and 4 stay, so the same value is not shown again until
    // something changes.
    v.value = 0;
    st.value = 0;
    fb_write_output(inst, 1, &v);
    fb_write_output(inst, 2, &st);
  }
}

// All eight types share the same functions, which tell them apart by type code; only the server
// and the client have a pin filter.
const fb_type_desc descs[] = {
    {fb_opcua_server_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr,
     fb_opcua_pin_filter, 0},
    {fb_opcua_var_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr, nullptr, 0},
    {fb_opcua_text_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr, nullptr, 0},
    {fb_opcua_var_rw_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr, nullptr,
     0},
    {fb_opcua_text_rw_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr, nullptr,
     0},
    {fb_opcua_client_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr,
     fb_opcua_pin_filter, 0},
    {fb_opcua_write_item_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr,
     nullptr, 0},
    {fb_opcua_read_item_code, fb_opcua_exec, fb_opcua_create, fb_opcua_count, fb_opcua_alloc, nullptr,
     nullptr, 0},
};

}  // namespace

// The quality is a set of bits and the first match wins: with both q_out_of_range and
// q_sensor_failure set, the result is BadOutOfRange. Bits not tested here give BadUnexpectedError.
UA_StatusCode opcua_quality_to_status(uint16_t quality) {
  if (quality == 0) return UA_STATUSCODE_GOOD;
  if (quality & q_out_of_range) return UA_STATUSCODE_BADOUTOFRANGE;
  if (quality & q_sensor_failure) return UA_STATUSCODE_BADSENSORFAILURE;
  if (quality & q_internal_error) return UA_STATUSCODE_BADINTERNALERROR;
  if (quality & q_local_override) return UA_STATUSCODE_GOODLOCALOVERRIDE;
  return UA_STATUSCODE_BADUNEXPECTEDERROR;
}

uint16_t opcua_status_to_quality(UA_StatusCode status) {
  switch (status) {
    case UA_STATUSCODE_GOOD: return q_good;
    case UA_STATUSCODE_BADOUTOFRANGE: return q_out_of_range;
    case UA_STATUSCODE_BADSENSORFAILURE: return q_sensor_failure;
    case UA_STATUSCODE_BADINTERNALERROR: return q_internal_error;
    case UA_STATUSCODE_GOODLOCALOVERRIDE: return q_local_override;
    // Many codes collapse here, other good or uncertain ones included. BadUnexpectedError, which
    // opcua_quality_to_status produces for unknown bits, comes back as q_sensor_failure, so the
    // two functions are not exact inverses.
    default: return q_sensor_failure;
  }
}

uint8_t opcua_type_value_type(uint8_t ua_type) {
  switch (ua_type) {
    case UA_TYPES_BOOLEAN: return vt_bool;
    case UA_TYPES_INT32: return vt_int;
    case UA_TYPES_FLOAT: return vt_float;
    // Every other type, String included, is handled as an unsigned 32-bit value.
    default: return vt_uint;
  }
}

void fb_opcua_count(uint8_t code) {
  if (fb_pool* p = pool_of(code)) fb_pool_count(p, code);
}

void fb_opcua_alloc(uint8_t code, uint16_t* instances, uint16_t* words, uint16_t* params) {
  if (fb_pool* p = pool_of(code)) fb_pool_alloc(p, code, instances, words, params);
}

// Builds the instance from a record whose first byte is the type code. The order of the reads is
// the layout of the record, so they must not be reordered. All fields are read and checked before
// an instance is taken from the pool, so a cut record uses none up.
fb_instance* fb_opcua_create(const uint8_t* rec, uint16_t len) {
  if (!rec || len < 6) return nullptr;
  const uint8_t code = rec[0];
  fb_pool* pool = pool_of(code);
  if (!pool) return nullptr;
  reader r{rec, len};
  switch (code) {
    case fb_opcua_server_code: {
      const uint16_t port = r.u16();
      const uint8_t max = r.u8();
      const uint8_t login = r.u8();
      const char* user = r.text();
      const char* pass = r.text();
      if (!r.ok) return nullptr;
      auto* s = fb_pool_take<server_inst>(pool, rec, len, 0);
      if (!s) return nullptr;
      s->port = port;
      s->max_connections = max;
      s->login = login;
      s->user_name = user;
      s->password = pass;
      s->server = nullptr;
      return &s->hdr;
    }
    case fb_opcua_var_code:
    case fb_opcua_text_code:
    case fb_opcua_var_rw_code:
    case fb_opcua_text_rw_code: {
      const char* id = r.text();
      const char* display = r.text();
      const char* descr = r.text();
      const char* path = r.text();
      const bool text = code == fb_opcua_text_code || code == fb_opcua_text_rw_code;
      const char* value_text = text ? r.text() : empty_string();
      // A text record has the text to write or compare at this place, and no type byte; the other
      // records have the type byte and no text.
      const uint8_t ua_type = text ? static_cast<uint8_t>(opcua_type_string) : r.u8();
      uint16_t timeout = 0;
      uint8_t write_back = 0;
      if (code == fb_opcua_var_rw_code || code == fb_opcua_text_rw_code) {
        timeout = r.u16();
        write_back = r.u8();
      }
      if (!r.ok) return nullptr;
      auto* v = fb_pool_take<var_inst>(pool, rec, len, 0);
      if (!v) return nullptr;
      v->id = id;
      v->display_name = display;
      v->description = descr;
      v->folder_path = path;
      v->value_text = value_text;
      v->ua_type = ua_type;
      v->timeout = timeout;
      v->write_back = write_back;
      if (code == fb_opcua_var_rw_code || code == fb_opcua_text_rw_code) {
        // Word 2 takes the time of the last change, word 3 the last value and word 4 the last
        // quality. Word 1 holds the type flags and is not added here.
        for (uint8_t n = 2; n <= 4; ++n)
          if (!fb_add_state_word(&v->hdr, n)) return nullptr;
      }
      return &v->hdr;
    }
    case fb_opcua_client_code: {
      const char* host = r.text();
      const uint16_t port = r.u16();
      const uint8_t login = r.u8();
      const char* user = r.text();
      const char* pass = r.text();
      if (!r.ok) return nullptr;
      auto* c = fb_pool_take<client_inst>(pool, rec, len, 0);
      if (!c) return nullptr;
      c->host = host;
      c->port = port;
      c->login = login;
      c->user_name = user;
      c->password = pass;
      c->client = nullptr;
      c->enable = 0;
      c->connected = 0;
      c->count_seen = 0;
      return &c->hdr;
    }
    // Only the two item codes can get here, because pool_of has already turned unknown codes away.
    default: {  // the two item blocks
      const char* node = r.text();
      const uint8_t ua_type = r.u8();
      uint16_t timeout = 0;
      uint8_t write_back = 0;
      if (code == fb_opcua_read_item_code) {
        timeout = r.u16();
        write_back = r.u8();
      }
      if (!r.ok) return nullptr;
      auto* it = fb_pool_take<item_inst>(pool, rec, len, 0);
      if (!it) return nullptr;
      it->node_id = node;
      it->ua_type = ua_type;
      it->timeout = timeout;
      it->write_back = write_back;
      // Not 0, which would be a valid index: exec_read_item does nothing while the index is
      // negative.
      it->index = -1;
      if (code == fb_opcua_read_item_code) {
        for (uint8_t n = 2; n <= 4; ++n)
          if (!fb_add_state_word(&it->hdr, n)) return nullptr;
      }
      return &it->hdr;
    }
  }
}

// The type code decides the cast, so an instance must have been created under the same code. Only
// the types with a time-out use now.
void fb_opcua_exec(fb_instance* inst, uint32_t now) {
  switch (fb_type_code(inst)) {
    case fb_opcua_var_code: exec_var(reinterpret_cast<var_inst*>(inst)); break;
    case fb_opcua_text_code: exec_text(reinterpret_cast<var_inst*>(inst)); break;
    case fb_opcua_var_rw_code: exec_var_rw(reinterpret_cast<var_inst*>(inst), now); break;
    case fb_opcua_text_rw_code: exec_text_rw(reinterpret_cast<var_inst*>(inst), now); break;
    case fb_opcua_client_code: exec_client(reinterpret_cast<client_inst*>(inst)); break;
    case fb_opcua_write_item_code: exec_write_item(reinterpret_cast<item_inst*>(inst)); break;
    case fb_opcua_read_item_code: exec_read_item(reinterpret_cast<item_inst*>(inst), now); break;
    default: break;  // the server block computes nothing
  }
}

bool fb_opcua_pin_filter(fb_instance* inst, uint8_t out_pin) {
  // Output 1 of a server or client only ties the variable or item blocks to their parent, which
  // they look up through input 1. No run function here writes a value to that output.
  return out_pin == 1 && (fb_opcua_is_server(inst) || fb_opcua_is_client(inst));
}

void fb_opcua_register() {
  // The registry receives pointers into descs, which is static and lives as long as the program.
  for (const fb_type_desc& d : descs) fb_register_type(&d);
}

bool fb_opcua_is_server(const fb_instance* inst) { return fb_type_code(inst) == fb_opcua_server_code; }
bool fb_opcua_is_client(const fb_instance* inst) { return fb_type_code(inst) == fb_opcua_client_code; }

void fb_opcua_var_info(opcua_var_info* out, const fb_instance* inst) {
  // A block of another type leaves the result cleared, with null texts, so the caller can tell it
  // from a variable block.
  if (!out) return;
  *out = opcua_var_info{nullptr, nullptr, nullptr, nullptr, 0, 0};
  const uint8_t code = fb_type_code(inst);
  // The range test relies on the four variable codes being consecutive, from 0x8d to 0x90.
  if (code < fb_opcua_var_code || code > fb_opcua_text_rw_code) return;
  const auto* v = reinterpret_cast<const var_inst*>(inst);
  *out = opcua_var_info{
      v->id,          v->display_name,
      v->description, v->folder_path,
      v->ua_type,     static_cast<uint8_t>(code == fb_opcua_var_code || code == fb_opcua_text_code ? 1 : 3)};
}

// On false the caller's structure is left untouched, unlike in fb_opcua_var_info. The texts are
// the block's own pointers, not copies, so the caller must not free them; the same holds for the
// client and item versions.
bool fb_opcua_server_info(opcua_server_info* out, const fb_instance* inst) {
  if (!out || !fb_opcua_is_server(inst)) return false;
  const auto* s = reinterpret_cast<const server_inst*>(inst);
  *out = opcua_server_info{s->port, s->max_connections, s->login, s->user_name, s->password};
  return true;
}

bool fb_opcua_client_info(opcua_client_info* out, const fb_instance* inst) {
  if (!out || !fb_opcua_is_client(inst)) return false;
  const auto* c = reinterpret_cast<const client_inst*>(inst);
  *out = opcua_client_info{c->host, c->port, c->login, c->user_name, c->password};
  return true;
}

bool fb_opcua_item_info(opcua_item_info* out, const fb_instance* inst) {
  // The type code is read before any test, so inst must not be null; out may be.
  const uint8_t code = fb_type_code(inst);
  if (!out || (code != fb_opcua_write_item_code && code != fb_opcua_read_item_code)) return false;
  const auto* it = reinterpret_cast<const item_inst*>(inst);
  *out = opcua_item_info{it->node_id, it->ua_type};
  return true;
}

void fb_opcua_set_server(fb_instance* inst, opcua_server* s) {
  // Other block types are ignored. Passing null detaches the server, after which parent_server
  // returns null for the variable blocks.
  if (fb_opcua_is_server(inst)) reinterpret_cast<server_inst*>(inst)->server = s;
}

void fb_opcua_set_client(fb_instance* inst, opcua_client* c) {
  // With null the items' runs stop at parent_client, and the client block reports no session.
  if (fb_opcua_is_client(inst)) reinterpret_cast<client_inst*>(inst)->client = c;
}

void fb_opcua_set_item_index(fb_instance* inst, int32_t index) {
  // Takes effect for read items only; a write item addresses its node by node_id and keeps -1.
  if (fb_type_code(inst) == fb_opcua_read_item_code) reinterpret_cast<item_inst*>(inst)->index = index;
}

int32_t fb_opcua_item_index(const fb_instance* inst) {
  return fb_type_code(inst) == fb_opcua_read_item_code ? reinterpret_cast<const item_inst*>(inst)->index : -1;
}

// Null has two meanings here: the block is not a server block, or its server has not been set.
opcua_server* fb_opcua_server_of(const fb_instance* inst) {
  return fb_opcua_is_server(inst) ? reinterpret_cast<const server_inst*>(inst)->server : nullptr;
}
