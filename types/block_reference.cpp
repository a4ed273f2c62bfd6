// The block reference table and its text forms (see block_reference.h). The codes come from the
// headers of the modules that own the types; nothing here is linked against them.
#include "types/block_reference.h"

#include <cstdio>

#include "blocks/type_codes.h"
#include "engine/composite.h"
#include "engine/instance.h"
#include "engine/system_block.h"
#include "engine/task_block.h"
#include "modbus/blocks.h"
#include "mqtt/blocks.h"
#include "opcua/opcua_blocks.h"

namespace fbref {

const std::vector<type_ref>& all_types() {
  static const std::vector<type_ref> table = {
#include "types/block_types.inc"
  };
  return table;
}

const type_ref* find_type(std::uint8_t code) {
  for (const type_ref& t : all_types())
    if (t.code == code) return &t;
  return nullptr;
}

const type_ref* find_type(std::string_view name) {
  for (const type_ref& t : all_types())
    if (name == t.name) return &t;
  return nullptr;
}

namespace {

std::string trim(std::string s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

// The items of a list "a; b; c"; a ';' inside parentheses belongs to its item.
std::vector<std::string> items(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '(') ++depth;
    if (*p == ')') --depth;
    if (*p == ';' && depth == 0) {
      if (!trim(cur).empty()) out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// "N[-M] NAME TYPE [pK[-L]] [parent|structural] [(note)]"
std::vector<pin> pins(const char* text) {
  std::vector<pin> out;
  for (std::string item : items(text)) {
    pin p;
    const size_t paren = item.find('(');
    if (paren != std::string::npos) {
      p.note = item.substr(paren + 1, item.rfind(')') - paren - 1);
      item = trim(item.substr(0, paren));
    }
    std::vector<std::string> words;
    for (size_t at = 0; at < item.size();) {
      const size_t sp = item.find(' ', at);
      const size_t end = sp == std::string::npos ? item.size() : sp;
      if (end > at) words.push_back(item.substr(at, end - at));
      at = end + 1;
    }
    if (words.size() < 3) continue;
    const size_t dash = words[0].find('-');
    p.first = std::uint8_t(std::stoul(words[0].substr(0, dash)));
    p.last = dash == std::string::npos ? p.first : std::uint8_t(std::stoul(words[0].substr(dash + 1)));
    p.name = words[1];
    p.type = words[2];
    for (size_t k = 3; k < words.size(); ++k) {
      if (words[k] == "parent" || words[k] == "structural") p.structural = true;
      if (words[k].size() > 1 && words[k][0] == 'p' && words[k][1] >= '0' && words[k][1] <= '9')
        p.param = std::uint8_t(std::stoul(words[k].substr(1)));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::uint8_t last_of(const std::vector<pin>& v) {
  std::uint8_t n = 0;
  for (const pin& p : v) n = p.last > n ? p.last : n;
  return n;
}

std::string range(const pin& p) {
  return p.first == p.last ? std::to_string(p.first) : std::to_string(p.first) + "-" + std::to_string(p.last);
}

const char* type_word(const std::string& t) {
  if (t == "-") return "structural (carries no value, never traced)";
  if (t == "T") return "the configured value type";
  if (t == "any") return "any (unconverted)";
  return t.c_str();
}

// One pin as a line of text ("in 4 k: float; parameter 1 when not linked").
std::string pin_text(const char* dir, const pin& p, bool is_input) {
  std::string s = std::string(dir) + " " + range(p) + " " + p.name + ": ";
  s += is_input && p.type == "-" ? "no value" : type_word(p.type);
  if (p.structural && is_input) s += "; the link from the parent";
  if (p.structural && !is_input) s += p.type == "-" ? "" : "; structural (never traced)";
  if (p.param) {
    const std::uint8_t span = std::uint8_t(p.last - p.first);
    s += "; without a link: parameter " +
         (span ? std::to_string(p.param) + "-" + std::to_string(p.param + span) : std::to_string(p.param));
  }
  if (!p.note.empty()) s += " (" + p.note + ")";
  return s;
}

}  // namespace

std::vector<pin> inputs_of(const type_ref& t) { return pins(t.inputs); }
std::vector<pin> outputs_of(const type_ref& t) { return pins(t.outputs); }

std::vector<pin> params_of(const type_ref& t) {
  std::vector<pin> out;
  for (const pin& in : inputs_of(t)) {
    if (!in.param) continue;
    pin p = in;
    p.last = std::uint8_t(in.param + (in.last - in.first));
    p.first = in.param;
    p.param = 0;
    p.structural = false;
    p.note = "feeds input " + range(in) + " when it has no link";
    out.push_back(std::move(p));
  }
  for (const pin& p : pins(t.params)) out.push_back(p);
  return out;
}

std::vector<data_field> data_of(const type_ref& t) {
  std::vector<data_field> out;
  for (const std::string& item : items(t.data)) {
    const size_t sp = item.find(' ');
    if (sp == std::string::npos) continue;
    out.push_back({item.substr(0, sp), trim(item.substr(sp + 1))});
  }
  return out;
}

std::uint8_t last_input(const type_ref& t) { return last_of(inputs_of(t)); }
std::uint8_t last_output(const type_ref& t) { return last_of(outputs_of(t)); }
std::uint8_t last_param(const type_ref& t) { return last_of(params_of(t)); }

namespace {

const char* kind_text(const std::string& k) {
  if (k == "vt") return "u8 value type (0 bool, 1 float, 2 int, 3 uint, 4 any)";
  if (k == "text") return "text";
  if (k == "blob16") return "u16 length + bytes";
  return k.c_str();
}

}  // namespace

std::string type_text(const type_ref& t) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%02X ", t.code);
  std::string s = std::string(head) + t.name + " (" + t.family + "): " + t.summary + "\n";
  const auto data = data_of(t);
  if (data.empty()) s += "  type data: none\n";
  for (const auto& f : data) s += "  data " + f.name + ": " + kind_text(f.kind) + "\n";
  for (const pin& p : inputs_of(t)) s += "  " + pin_text("in", p, true) + "\n";
  for (const pin& p : outputs_of(t)) s += "  " + pin_text("out", p, false) + "\n";
  for (const pin& p : params_of(t)) {
    s += "  parameter " + range(p) + " " + p.name + ": " + type_word(p.type);
    if (!p.note.empty()) s += " (" + p.note + ")";
    s += "\n";
  }
  if (*t.wiring) s += std::string("  wiring: ") + t.wiring + "\n";
  if (t.change_driven) s += "  runs only when an input or parameter changed\n";
  return s;
}

std::string markdown() {
  std::string s =
      "# Block reference\n\n"
      "Generated from the block reference table (`types/block_types.inc`) by `mvimage types --markdown`;\n"
      "a test fails when this file and the table differ. `mvimage types NAME` prints one type.\n\n"
      "Pins are numbered from 1. A link goes from a source block's output to a destination block's\n"
      "input (`links` of the project description: `src`, `out`, `dst`, `in`); an input marked with a\n"
      "parameter reads that parameter (`params`: `block`, `no`) when it has no link. Value types:\n"
      "`bool`, `float`, `int`, `uint`; `any`: the cell as it comes, unconverted; `T`: the value type\n"
      "the type data names. A structural output ties a parent to its children (a driver block to its\n"
      "requests, points, members, variables); it carries no value and is never traced. The type data\n"
      "fields are the `fields` of a block in the description, in record order.\n\n"
      "`examples/plant_level.json` wires the families together: a Modbus TCP master channel, a\n"
      "read-registers request under it and a register point under that, a PT1 filter on the\n"
      "point's value, an OPC UA server with a Float variable of the filtered value, and an MQTT\n"
      "group publishing a JSON document with the value as its member `level`.\n\n"
      "| code | name | family | what it does |\n|---|---|---|---|\n";
  for (const type_ref& t : all_types()) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", t.code);
    s += std::string("| ") + code + " | [`" + t.name + "`](#" + t.name + ") | " + t.family + " | " +
         t.summary + " |\n";
  }
  for (const type_ref& t : all_types()) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", t.code);
    s += std::string("\n## ") + t.name + "\n\n" + code + ", " + t.family + ": " + t.summary + ".\n\n";
    const auto data = data_of(t);
    if (data.empty()) {
      s += "Type data: none.\n\n";
    } else {
      s += "Type data: ";
      for (size_t i = 0; i < data.size(); ++i)
        s += std::string(i ? ", " : "") + "`" + data[i].name + "` (" + kind_text(data[i].kind) + ")";
      s += ".\n\n";
    }
    const auto in = inputs_of(t), out = outputs_of(t), par = params_of(t);
    if (!in.empty() || !out.empty() || !par.empty()) {
      s += "| pin | name | value type | role |\n|---|---|---|---|\n";
      auto row = [&](const std::string& where, const pin& p, const std::string& role) {
        s += "| " + where + " | " + p.name + " | " + (p.type == "-" ? std::string("-") : "`" + p.type + "`") +
             " | " + role + " |\n";
      };
      for (const pin& p : in) {
        std::string role = p.structural ? "the link from the parent" : "";
        if (p.param)
          role += std::string(role.empty() ? "" : "; ") + "parameter " + std::to_string(p.param) +
                  (p.last != p.first ? "-" + std::to_string(p.param + p.last - p.first) : "") +
                  " without a link";
        if (!p.note.empty()) role += std::string(role.empty() ? "" : "; ") + p.note;
        row("in " + range(p), p, role);
      }
      for (const pin& p : out) {
        std::string role = p.structural ? "structural" : "";
        if (!p.note.empty()) role += std::string(role.empty() ? "" : "; ") + p.note;
        row("out " + range(p), p, role);
      }
      for (const pin& p : par) row("parameter " + range(p), p, p.note);
      s += "\n";
    }
    if (*t.wiring) s += std::string("Wiring: ") + t.wiring + ".\n\n";
    if (t.change_driven)
      s += "Runs only when an input or a parameter has changed (and in its first run).\n\n";
  }
  return s;
}

}  // namespace fbref
