// Start-up and teardown of the project's OPC UA servers and clients: walks the loaded OPC UA
// blocks, makes a server per server block (with its variables) and a client per client block
// (with its items), starts them, and deletes them all at the end.
#include "opcua/startup.h"

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/registry.h"
#include "opcua/client_glue.h"
#include "opcua/opcua_blocks.h"
#include "opcua/server_glue.h"
#include "platform/log.h"

namespace {

// Types whose values a 32-bit block value carries (0 Boolean ... 9 Float); the text variables
// are Strings.
bool block_type_ok(const opcua_var_info& v) {
  return v.ua_type <= UA_TYPES_FLOAT || v.ua_type == opcua_type_string;
}

void setup_server(fb_instance* inst) {
  opcua_server_info info{};
  if (!fb_opcua_server_info(&info, inst)) return;
  if (info.login != 0 && !*info.user_name && !*info.password && log_is_error())
    log_printf("OPC UA server on port %u: a login without user name and password admits no one\n", info.port);
  opcua_server* s = opcua_server_create(info.port, info.max_connections, info.login == 0 ? 1 : 0,
                                        info.user_name, info.password);
  if (!s) return;
  fb_opcua_set_server(inst, s);
  for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (!inst->desc->pin_filter || !inst->desc->pin_filter(inst, l->cfg.src_out)) continue;
    opcua_var_info v{};
    fb_opcua_var_info(&v, l->dest);
    if (v.access_level == 0 || !v.id || !*v.id || !block_type_ok(v)) continue;
    opcua_server_add_variable(s, v.id, v.folder_path, v.display_name, v.description, v.ua_type,
                              v.access_level, nullptr, 0);
  }
  opcua_server_start(s);
}

void setup_client(fb_instance* inst) {
  opcua_client_info info{};
  if (!fb_opcua_client_info(&info, inst)) return;
  opcua_client* c =
      opcua_client_create(info.port, info.host, info.login == 0 ? 1 : 0, info.user_name, info.password);
  if (!c) return;
  fb_opcua_set_client(inst, c);
  for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (!inst->desc->pin_filter || !inst->desc->pin_filter(inst, l->cfg.src_out)) continue;
    if (!l->dest || !l->dest->desc || (l->dest->desc->type_code & 0xFF) != fb_opcua_read_item_code) continue;
    opcua_item_info item{};
    if (!fb_opcua_item_info(&item, l->dest) || !item.node_id || !*item.node_id) continue;
    fb_opcua_set_item_index(l->dest,
                            opcua_client_add_item(c, item.node_id, item.ua_type, l->dest->period / 2u));
  }
  opcua_client_start(c);
}

}  // namespace

void opcua_setup() {
  if (!opcua_mutex) mutex_create(&opcua_mutex);
  if (!opcua_client_mutex) mutex_create(&opcua_client_mutex);
  opcua_server_list_init();
  opcua_client_list_init();
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    fb_instance* inst = fb_iter_instance(it);
    if (fb_opcua_is_server(inst))
      setup_server(inst);
    else if (fb_opcua_is_client(inst))
      setup_client(inst);
  }
}

void opcua_teardown() {
  opcua_server_delete_all();
  opcua_client_delete_all();
}
