// A small JSON library: a tree of values, a tokenising parser and a compact or indented writer.
// It keeps no state: every call that allocates or frees takes a json_allocator, and all the
// memory of a tree comes from it. Strings are kept in their escaped form (a parsed text written
// again is unchanged). No locks: a tree belongs to its caller (the document blocks guard theirs).
// Received text is untrusted: nesting is limited, every token and number is bounded.
#pragma once

#include <cstdint>

enum json_type : uint32_t {
  json_none = 0,
  json_null = 1,
  json_bool = 2,
  json_int = 3,
  json_double = 4,
  json_string = 5,
  json_array = 6,
  json_object = 7,
};

enum json_result : uint32_t {
  json_ok = 1,
  json_bad_argument = 2,
  json_no_memory = 3,   // also: output full, more than json_max_tokens, nesting too deep
  json_bad_escape = 4,  // also: a closing bracket with no open container
  json_incomplete = 5,
  json_bad_token = 6,
  json_not_found = 7,
};

constexpr uint32_t json_max_tokens = 8192;
constexpr uint32_t json_max_depth = 64;

struct json_container;
struct json_node {
  uint32_t type;
  union {
    uint32_t boolean;
    int32_t integer;
    double number;
    struct {
      char* text;
      uint32_t length;  // text length + 1; 0 without text
    } str;
    json_container* container;
  };
};

struct json_member {
  char* key;
  uint32_t key_length;  // + 1
  json_node* value;
};

struct json_container {
  void** items;  // json_node* (arrays) or json_member* (objects)
  uint32_t count;
};

struct json_allocator {
  void* (*alloc)(uint32_t size);  // zero-filled memory or NULL
  void (*free)(void* p);
};

json_result json_parse(const json_allocator* a, const char* text, uint32_t length, json_node* out);
void json_free(const json_allocator* a, json_node* node);

json_node* json_new_null(const json_allocator* a);
json_node* json_new_bool(const json_allocator* a, uint32_t v);
json_node* json_new_int(const json_allocator* a, int32_t v);
json_node* json_new_double(const json_allocator* a, double v);
// length 0: zero-terminated. The text is copied as it is (it must already be escaped).
json_node* json_new_string(const json_allocator* a, const char* text, uint32_t length);
// The escaped form of n bytes of plain text (quotes, backslashes and control bytes), the form
// in which strings and member names are kept: the bytes written to out (no terminator), or,
// with out NULL, how many would be written (at most 6 per byte).
uint32_t json_escape(const char* text, uint32_t n, char* out);
// A string node of a plain text: quotes, backslashes and control bytes are escaped.
json_node* json_new_plain_string(const json_allocator* a, const char* text);
json_node* json_new_object(const json_allocator* a);

json_member* json_object_find(const json_node* obj, const char* key, uint32_t key_length);
json_node* json_object_get(const json_node* obj, const char* key, uint32_t key_length);
// Takes the value over on success (1); on failure the caller still owns it.
json_result json_object_set(const json_allocator* a, json_node* obj, json_node* value, const char* key,
                            uint32_t key_length);
json_result json_object_remove(const json_allocator* a, json_node* obj, const char* key, uint32_t key_length);

// *length: capacity on entry (not 0), bytes written on success. No terminator.
json_result json_write(const json_node* node, char* buffer, uint32_t* length, uint8_t pretty);

bool json_is_integer_text(const char* text, uint32_t length);
int32_t json_parse_integer(const char* text, uint32_t length);
char* json_int_to_text(int32_t v, char* buffer, uint32_t size);
// Non-finite values are written as null (no JSON number stands for them).
char* json_write_double(double v, char* buffer, uint32_t size, double eps);
constexpr uint32_t json_double_text_size = 352;
