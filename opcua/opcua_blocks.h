// The OPC UA block types: the server block (0x8c) and its variable blocks (0x8d-0x90), the
// client block (0x91) and its item blocks (0x92, 0x93), one module for all eight. count, alloc
// and create run on the start-up thread during the load, the start-up's walk (opcua_setup)
// before any task runs, exec in the block's ExSys task; the glue calls take the glue's locks.
#pragma once

#include <cstdint>

#include "engine/instance.h"
#include "engine/value.h"
#include "opcua/stack/ua_types.h"

struct opcua_server;
struct opcua_client;

constexpr uint8_t fb_opcua_server_code = 0x8c;
constexpr uint8_t fb_opcua_var_code = 0x8d;
constexpr uint8_t fb_opcua_text_code = 0x8e;
constexpr uint8_t fb_opcua_var_rw_code = 0x8f;
constexpr uint8_t fb_opcua_text_rw_code = 0x90;
constexpr uint8_t fb_opcua_client_code = 0x91;
constexpr uint8_t fb_opcua_write_item_code = 0x92;
constexpr uint8_t fb_opcua_read_item_code = 0x93;

// Quality of a value cell <-> status code of an OPC UA value.
UA_StatusCode opcua_quality_to_status(uint16_t quality);
uint16_t opcua_status_to_quality(UA_StatusCode status);
// The value type a block works with for a UA type byte.
uint8_t opcua_type_value_type(uint8_t ua_type);

void fb_opcua_count(uint8_t code);
void fb_opcua_alloc(uint8_t code, uint16_t* instances, uint16_t* words, uint16_t* params);
fb_instance* fb_opcua_create(const uint8_t* record, uint16_t length);
void fb_opcua_exec(fb_instance* inst, uint32_t now);
bool fb_opcua_pin_filter(fb_instance* inst, uint8_t out_pin);
void fb_opcua_register();

// The start-up's view of the blocks.
struct opcua_var_info {
  const char* id;
  const char* display_name;
  const char* description;
  const char* folder_path;
  uint8_t ua_type;
  uint8_t access_level;  // 0: no variable
};
struct opcua_server_info {
  uint16_t port;
  uint8_t max_connections;
  uint8_t login;
  const char* user_name;
  const char* password;
};
struct opcua_client_info {
  const char* host;
  uint16_t port;
  uint8_t login;
  const char* user_name;
  const char* password;
};
struct opcua_item_info {
  const char* node_id;
  uint8_t ua_type;
};

bool fb_opcua_is_server(const fb_instance* inst);
bool fb_opcua_is_client(const fb_instance* inst);
void fb_opcua_var_info(opcua_var_info* out, const fb_instance* inst);
bool fb_opcua_server_info(opcua_server_info* out, const fb_instance* inst);
bool fb_opcua_client_info(opcua_client_info* out, const fb_instance* inst);
bool fb_opcua_item_info(opcua_item_info* out, const fb_instance* inst);  // 0x92 and 0x93
void fb_opcua_set_server(fb_instance* inst, opcua_server* s);
opcua_server* fb_opcua_server_of(const fb_instance* inst);  // the server block's record, or NULL
void fb_opcua_set_client(fb_instance* inst, opcua_client* c);
void fb_opcua_set_item_index(fb_instance* inst, int32_t index);  // 0x93
int32_t fb_opcua_item_index(const fb_instance* inst);            // 0x93, else -1
