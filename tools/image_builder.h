// Program-image builder: turns a project description (C++ structures, or the readable JSON
// form documented in tools/README.md) into the byte array that the loader reads, and prints an
// image back as text (the dump). Used by tests, by the `mvimage` command and by the examples.
// Single-threaded: every object belongs to its caller; no locks, no mutable global state.
// No exception leaves these functions; failures are reported as false / non-zero with a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imgb {

// ---- the fixed numbers of the image format ------------------------------------------------

constexpr uint32_t image_magic = 0x00FF55A5;
constexpr size_t header_size = 12;     // {u32 magic, u32 info length, u32 records length}
constexpr size_t block_head_size = 6;  // {u8 type, u8 task, u16 id, u16 period}
constexpr uint8_t link_length = 11;    // fb_link_cfg
constexpr uint8_t param_length = 10;   // fb_param_cfg

// Record tags.
constexpr uint8_t img_blocks = 0xF0;
constexpr uint8_t img_block = 0xF1;
constexpr uint8_t img_links = 0xF2;
constexpr uint8_t img_link = 0xF3;
constexpr uint8_t img_params = 0xF4;
constexpr uint8_t img_param = 0xF5;
constexpr uint8_t img_composite_lib = 0xF6;
constexpr uint8_t img_composite_def = 0xF7;

// Value types of a stored value.
constexpr uint8_t vt_bool = 0;
constexpr uint8_t vt_float = 1;
constexpr uint8_t vt_int = 2;
constexpr uint8_t vt_uint = 3;
constexpr uint8_t vt_any = 4;

// The target this runtime answers to.
constexpr uint32_t target_number = 0x10002;
constexpr const char* target_text = "VALDERPLANE";

// ---- block type names -----------------------------------------------------------------------

// The type code of a registered block type name (`fb_sum` -> 0x05); -1 when unknown.
int type_code(std::string_view name);
// The name of a type code; nullptr when no registered type carries it.
const char* type_name(uint8_t code);

// ---- type data layouts ----------------------------------------------------------------------

enum class layout_kind : uint8_t { u8, u16, u32, f32, value_type, text, blob16 };

// One named field of a type's data. value_type is a u8 holding a value type (0 bool .. 4 any);
// blob16 is a u16 length and that many bytes, without a terminating zero.
struct layout_field {
  std::string name;
  layout_kind kind = layout_kind::u8;
};

// The type data of a registered block type, in record order (empty for a type without type
// data). False when no registered type carries the code.
bool type_layout(uint8_t code, std::vector<layout_field>& out);
// Fields whose value the dump does not show (passwords).
bool is_secret_field(const std::string& name);

// ---- type data fields -----------------------------------------------------------------------

enum class field_kind : uint8_t { u8, u16, u32, i32, f32, text, raw };

// One field of a block's type data (the bytes from offset 6 of the block record).
struct field {
  field_kind kind = field_kind::raw;
  uint32_t number = 0;              // u8, u16, u32; i32 as two's complement; f32 as its bits
  std::vector<uint8_t> bytes = {};  // text: its characters (no terminating zero); raw: the bytes
};

field u8(uint8_t v);
field u16(uint16_t v);
field u32(uint32_t v);
field i32(int32_t v);
field f32(float v);
// An image text: u16 length, then the characters and a terminating zero; the length counts the
// zero. An empty text is written as length 0 and no bytes.
field text(std::string_view s);
// Bytes written as they are (for layouts the other kinds do not cover, and malformed records).
field raw(std::vector<uint8_t> bytes);

// ---- records --------------------------------------------------------------------------------

struct block {
  uint8_t type = 0;
  uint8_t task = 0;
  uint16_t id = 0;
  uint16_t period = 0;
  std::vector<field> data = {};
  std::optional<uint16_t> size =
      std::nullopt;  // when set, the record body is cut or zero-padded to this size
  uint8_t tag = img_block;
};

struct link {
  uint16_t id = 0;
  uint16_t src = 0;
  uint8_t src_out = 0;
  uint16_t dst = 0;
  uint8_t dst_in = 0;
  uint8_t options = 0;           // bit 0: invert
  uint16_t mask = 0;             // quality bits removed on the way
  uint8_t length = link_length;  // the entry's length byte; the body is cut or padded to it
  uint8_t tag = img_link;
};

struct param {
  uint16_t id = 0;
  uint16_t block = 0;
  uint8_t no = 0;
  uint8_t type = vt_uint;  // stored value: type, then the 32 value bits
  uint32_t value = 0;
  uint8_t length = param_length;
  uint8_t tag = img_param;
};

// Reading back: the head fields of a block record (its first block_head_size bytes; no type
// data), and the fields of a link or parameter entry body of its full length.
block block_head_of(const uint8_t* record);
link link_of(const uint8_t* body);
param param_of(const uint8_t* body);

// Stored-value helpers: set type and value bits of a param.
param param_bool(uint16_t id, uint16_t block, uint8_t no, bool v);
param param_float(uint16_t id, uint16_t block, uint8_t no, float v);
param param_int(uint16_t id, uint16_t block, uint8_t no, int32_t v);
param param_uint(uint16_t id, uint16_t block, uint8_t no, uint32_t v);

// Records of the engine's own block types (their type data is fixed by the engine).
block system_block(uint16_t id, uint16_t period, std::string_view debug_address = "", uint16_t debug_port = 0,
                   uint16_t time_bias = 0);
block task_block(uint16_t id, uint16_t period, uint8_t priority_class = 0);
block composite_block(uint16_t id, uint8_t type_id, uint8_t task = 0, uint16_t period = 0);
block composite_in(uint16_t id, uint8_t input);
block composite_out(uint16_t id, uint8_t output);

struct composite_def;

enum class record_kind : uint8_t { blocks, links, params, library, raw };

// One record of a record sequence (top level, or nested in a composite definition).
struct record {
  record_kind kind = record_kind::raw;
  uint8_t tag = 0;  // the tag written; by default the tag of the kind
  std::vector<block> blocks = {};
  std::vector<link> links = {};
  std::vector<param> params = {};
  std::vector<composite_def> defs;                         // no initializer: the type is not complete here
  std::vector<uint8_t> body = {};                          // raw records: the body as given
  std::optional<uint16_t> declared_length = std::nullopt;  // when set, written instead of the body's length
};

// A sequence of records, in image order (order matters: links and parameters bind only to
// blocks created before them; a library applies to the blocks after it).
struct record_list {
  std::vector<record> records;

  record_list& blocks(std::vector<block> v);
  record_list& links(std::vector<link> v);
  record_list& params(std::vector<param> v);
  record_list& library(std::vector<composite_def> v);
  record_list& raw(uint8_t tag, std::vector<uint8_t> body);
};

struct composite_def : record_list {
  explicit composite_def(uint8_t id = 0) : type_id(id) {}
  uint8_t type_id = 0;
  uint8_t tag = img_composite_def;
  std::optional<uint16_t> declared_length = std::nullopt;
};

struct target_info {
  uint32_t number = target_number;
  std::string text = target_text;  // written with its terminating zero; empty: length 0
  std::vector<uint8_t> head = std::vector<uint8_t>(20, 0);  // the 20 leading bytes of the info
  std::vector<uint8_t> extra = {};                          // the L bytes before the target number
};

struct image : record_list {
  std::optional<target_info> target = std::nullopt;         // none: info length 0
  std::optional<std::vector<uint8_t>> info = std::nullopt;  // replaces the whole info block when set
  std::optional<uint32_t> magic = std::nullopt;             // header overrides
  std::optional<uint32_t> info_length = std::nullopt;
  std::optional<uint32_t> records_length = std::nullopt;

  // The image bytes. False (and the reason in error) when a length does not fit its field.
  bool build(std::vector<uint8_t>& out, std::string& error) const;
  // The image bytes; empty when build fails.
  std::vector<uint8_t> bytes() const;
};

// The bytes of one top-level record {tag, u16 length, body} (useful for comparing fragments).
bool build_record(const record& r, std::vector<uint8_t>& out, std::string& error);

// ---- the readable description ---------------------------------------------------------------

// Parses the JSON project description into out. False with a message naming the place of the
// fault ("blocks[2].type: unknown block type name \"fb_sumx\"") when it is not valid.
bool from_json(std::string_view text, image& out, std::string& error);
// from_json, then build.
bool build_json(std::string_view text, std::vector<uint8_t>& out, std::string& error);

// The description of a well-formed image (one the dump finds without faults, with no bytes
// after it), such that build_json of it gives the same bytes. False with a reason otherwise.
bool to_json(const uint8_t* data, size_t size, std::string& out, std::string& error);

// ---- warnings --------------------------------------------------------------------------------

// What a description says that builds into a well-formed image and yet does not run as written:
// a link or parameter to a block that does not exist (or comes after it), a pin or parameter
// number the type does not have, two blocks with one id, a block code of no registered type, a
// composite without its definition, no system block or more than one. Each warning names its
// member as the JSON form does ("links[4]: block 17 does not exist", "links[2]: fb_pt1 has
// inputs 1-5, not 6"); empty when there is nothing to say.
std::vector<std::string> check(const image& img);

// ---- the dump -------------------------------------------------------------------------------

// Appends a readable listing of every section, record and field of the image to out, and for a
// well-formed image the warnings of check() as "note: " lines. Reads only the size bytes given.
// Returns 0 when the image is well formed, 1 when it holds a fault (each fault is a line
// starting with "error"); never fails otherwise.
int dump(const uint8_t* data, size_t size, std::string& out);

}  // namespace imgb
