// Build-time generator of the application context: reads the configuration file, the page folder
// and the default window icon, and writes
//   - the GResource description of the page folder (every file, compressed), and
//   - a C++ source defining the function that returns the context, with the script hashes of the
//     pages' inline scripts and the decoded icon pixels.
// Usage: asset_codegen --config FILE --web-dir DIR --name C_NAME --prefix /RESOURCE/PREFIX
//                      --out-xml FILE --out-cpp FILE [--hash-from KEY=FILE]...
// --hash-from makes the hash table entry of KEY come from FILE's scripts instead of KEY's own file.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/hash_source.h"

namespace fs = std::filesystem;
using tarnwick::host::sha256_source;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "asset_codegen: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    if (read_file(p) == text) return;
  }
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + p.string());
}

// A C++ string literal that reproduces `s` byte for byte (octal escapes are never ambiguous).
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '\'' ||
        c == ',' || c == '+' || c == '=' || c == '(' || c == ')' || c == '@') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The text between each "<script>" and the next "</script>": the page's inline classic scripts.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<script>", close = "</script>";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    std::size_t start = at + open.size();
    std::size_t end = html.find(close, start);
    if (end == std::string::npos) die("a <script> element is not closed");
    out.push_back(html.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

std::string get_string(simdjson::dom::element e, const char* path) {
  auto r = e.at_pointer(path).get_string();
  if (r.error()) die(std::string("config: ") + path + " must be a string");
  return std::string(r.value());
}

std::int64_t get_int(simdjson::dom::element e, const char* path) {
  auto r = e.at_pointer(path).get_int64();
  if (r.error()) die(std::string("config: ") + path + " must be an integer");
  return r.value();
}

bool get_bool(simdjson::dom::element e, const char* path) {
  auto r = e.at_pointer(path).get_bool();
  if (r.error()) die(std::string("config: ") + path + " must be a boolean");
  return r.value();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::map<std::string, std::string> hash_from;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--hash-from") {
      auto eq = value.find('=');
      if (eq == std::string::npos) die("--hash-from takes KEY=FILE");
      hash_from[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      opt[key] = value;
    }
  }
  for (const char* need : {"--config", "--web-dir", "--name", "--prefix", "--out-xml", "--out-cpp"}) {
    if (!opt.count(need)) die(std::string("missing ") + need);
  }
  const fs::path config_path = opt["--config"];
  const fs::path config_dir = config_path.parent_path();
  const fs::path web_dir = opt["--web-dir"];
  const std::string name = opt["--name"], prefix = opt["--prefix"];

  simdjson::dom::parser parser;
  simdjson::padded_string json_text(read_file(config_path));
  auto parsed = parser.parse(json_text);
  if (parsed.error()) die("config is not valid JSON: " + std::string(simdjson::error_message(parsed.error())));
  simdjson::dom::element cfg = parsed.value();

  // The page folder: every regular file is an asset, keyed by "/" + its name.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(web_dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) die("the page folder " + web_dir.string() + " is empty");

  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\""
      << xml_escape(prefix) << "\">\n";
  for (const auto& f : files) {
    xml << "    <file alias=\"" << xml_escape(f) << "\" compressed=\"true\">"
        << xml_escape(fs::absolute(web_dir / f).string()) << "</file>\n";
  }
  xml << "  </gresource>\n</gresources>\n";
  write_if_changed(opt["--out-xml"], xml.str());

  // Script hashes of every page.
  std::map<std::string, std::vector<std::string>> hashes;
  for (const auto& f : files) {
    if (f.size() < 5 || f.substr(f.size() - 5) != ".html") continue;
    const std::string key = "/" + f;
    fs::path source = web_dir / f;
    if (auto it = hash_from.find(key); it != hash_from.end()) source = it->second;
    for (const auto& script : inline_scripts(read_file(source))) hashes[key].push_back(sha256_source(script));
  }

  // The default window icon, decoded into RGBA pixels.
  const fs::path icon_path = config_dir / get_string(cfg, "/bundle/defaultWindowIcon");
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path.c_str(), &error);
  if (!icon) die("cannot decode " + icon_path.string() + ": " + (error ? error->message : "?"));
  if (!gdk_pixbuf_get_has_alpha(icon)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    g_object_unref(icon);
    icon = with_alpha;
  }
  const int iw = gdk_pixbuf_get_width(icon), ih = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* px = gdk_pixbuf_read_pixels(icon);
  std::vector<unsigned char> rgba;
  for (int y = 0; y < ih; ++y) rgba.insert(rgba.end(), px + y * stride, px + y * stride + iw * 4);
  g_object_unref(icon);

  std::ostringstream cpp;
  cpp << "// Generated by asset_codegen from " << config_path.filename().string() << " and "
      << web_dir.filename().string() << "/. Do not edit.\n";
  cpp << "#include <gio/gio.h>\n\n#include <mutex>\n\n#include \"host/app_context.h\"\n\n";
  cpp << "extern \"C\" void " << name << "_register_resource(void);\n\n";
  cpp << "namespace {\nconst unsigned char kWindowIcon[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) cpp << (i % 24 == 0 ? "\n  " : "") << int(rgba[i]) << ",";
  cpp << "\n};\n}  // namespace\n\n";
  cpp << "tarnwick::host::AppContext " << name << "_context() {\n";
  cpp << "  static std::once_flag registered;\n";
  cpp << "  std::call_once(registered, [] { " << name << "_register_resource(); });\n";
  cpp << "  tarnwick::host::AppContext c;\n";
  cpp << "  c.identity.product_name = " << literal(get_string(cfg, "/identity/productName")) << ";\n";
  cpp << "  c.identity.version = " << literal(get_string(cfg, "/identity/version")) << ";\n";
  cpp << "  c.identity.identifier = " << literal(get_string(cfg, "/identity/identifier")) << ";\n";
  cpp << "  c.identity.package_name = " << literal(get_string(cfg, "/identity/packageName")) << ";\n";
  cpp << "  c.identity.description = " << literal(get_string(cfg, "/identity/description")) << ";\n";
  simdjson::dom::array icons;
  if (cfg.at_pointer("/bundle/icons").get_array().get(icons)) die("config: /bundle/icons must be an array");
  for (auto icon_entry : icons) {
    std::string_view s;
    if (icon_entry.get_string().get(s)) die("config: /bundle/icons holds strings");
    cpp << "  c.bundle_icons.push_back(" << literal(s) << ");\n";
  }
  cpp << "  c.window_icon_width = " << iw << ";\n  c.window_icon_height = " << ih << ";\n";
  cpp << "  c.window_icon_rgba.assign(std::begin(kWindowIcon), std::end(kWindowIcon));\n";
  cpp << "  c.window.label = " << literal(get_string(cfg, "/window/label")) << ";\n";
  cpp << "  c.window.url = " << literal(get_string(cfg, "/window/url")) << ";\n";
  cpp << "  c.window.title = " << literal(get_string(cfg, "/window/title")) << ";\n";
  cpp << "  c.window.width = " << get_int(cfg, "/window/width") << ";\n";
  cpp << "  c.window.height = " << get_int(cfg, "/window/height") << ";\n";
  cpp << "  c.window.min_width = " << get_int(cfg, "/window/minWidth") << ";\n";
  cpp << "  c.window.min_height = " << get_int(cfg, "/window/minHeight") << ";\n";
  cpp << "  c.window.center = " << (get_bool(cfg, "/window/center") ? "true" : "false") << ";\n";
  cpp << "  c.window.transparent = " << (get_bool(cfg, "/window/transparent") ? "true" : "false") << ";\n";
  cpp << "  c.window.decorations = " << (get_bool(cfg, "/window/decorations") ? "true" : "false") << ";\n";
  cpp << "  c.window.resizable = " << (get_bool(cfg, "/window/resizable") ? "true" : "false") << ";\n";
  simdjson::dom::object csp;
  if (cfg.at_pointer("/security/csp").get_object().get(csp)) die("config: /security/csp must be an object");
  for (auto field : csp) {
    std::string_view sources;
    if (field.value.get_string().get(sources)) die("config: CSP sources are strings");
    if (field.key == "script-src") die("config: script-src is made by the host from the page's hashes");
    cpp << "  c.csp.push_back({" << literal(field.key) << ", " << literal(sources) << "});\n";
  }
  for (const auto& [key, list] : hashes) {
    for (const auto& h : list) cpp << "  c.script_hashes[" << literal(key) << "].push_back(" << literal(h) << ");\n";
  }
  simdjson::dom::object grants;
  if (cfg.at_pointer("/permissions").get_object().get(grants)) die("config: /permissions must be an object");
  for (auto field : grants) {
    simdjson::dom::array ops;
    if (field.value.get_array().get(ops)) die("config: a permission grant is an array");
    cpp << "  c.permissions[" << literal(field.key) << "];\n";
    for (auto op : ops) {
      std::string_view s;
      if (op.get_string().get(s)) die("config: permissions are strings");
      cpp << "  c.permissions[" << literal(field.key) << "].push_back(" << literal(s) << ");\n";
    }
  }
  cpp << "  c.assets = tarnwick::host::make_resource_asset_store(" << literal(prefix) << ", {";
  for (const auto& f : files) cpp << literal("/" + f) << ", ";
  cpp << "});\n  return c;\n}\n";
  write_if_changed(opt["--out-cpp"], cpp.str());
  return 0;
}
