// Build-time generator of the application context: reads the configuration file, the page folder
// and the default window icon, and writes
//   - the assets into OUT_DIR: the page assembled from the folder's order list (when it has one)
//     and every other file of the folder as it is, so OUT_DIR holds exactly what is embedded,
//   - the GResource description of OUT_DIR (every file, compressed), and
//   - a C++ source defining the function that returns the context, with the script hashes of the
//     pages' inline scripts and the decoded icon pixels.
// Usage: asset_codegen --config FILE --web-dir DIR --name C_NAME --prefix /RESOURCE/PREFIX
//                      --out-dir OUT_DIR --out-xml FILE --out-cpp FILE [--hash-from KEY=FILE]...
//        asset_codegen --assemble-page DIR
// --hash-from makes the hash table entry of KEY come from FILE's scripts instead of KEY's own file.
// --assemble-page writes the page assembled from DIR's order list to standard output and does nothing
// else: this is how the page tests, the benchmarks and the tools get the page, so that the page is only
// ever assembled here.
//
// The order list (page-order.txt) names the files that make one page, one a line ('#' starts a
// comment): first the markup shell, then its styles (.css) and scripts (.js). The styles are filled,
// in that order, into the shell's one empty style element, the scripts into its one empty script
// element; in the styles, each url("fonts/NAME.woff2") becomes that font of the folder's fonts/ as a
// data: URL.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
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

constexpr const char* kPageOrder = "page-order.txt";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_font_name(std::string_view f) {
  if (f.empty() || f.front() == '.' || !f.ends_with(".woff2") || f.size() == std::string_view(".woff2").size()) return false;
  return std::all_of(f.begin(), f.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// In a style file, every url("fonts/NAME.woff2") becomes the font itself as a data: URL, read from the
// page folder's fonts/, so the page carries its fonts and requests none.
std::string inline_fonts(const std::string& css, const fs::path& web_dir, const std::string& name) {
  const std::string open = "url(\"fonts/";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = css.find(open); at != std::string::npos; at = css.find(open, from)) {
    const std::size_t start = at + open.size();
    const std::size_t end = css.find('"', start);
    const std::string file = css.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos || css.compare(end, 2, "\")") != 0 || !is_font_name(file)) {
      die(name + ": fonts/" + file + " is not written as url(\"fonts/NAME.woff2\")");
    }
    const fs::path font = web_dir / "fonts" / file;
    if (!fs::is_regular_file(font)) die(name + ": fonts/" + file + " is not in the page folder");
    const std::string data = read_file(font);
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    out.append(css, from, at - from);
    out += "url(\"data:font/woff2;base64,";
    out += base64;
    out += "\")";
    g_free(base64);
    from = end + 2;
  }
  out.append(css, from, std::string::npos);
  return out;
}

struct Page {
  std::string shell;               // the shell's file name, which is also the page's asset name
  std::vector<std::string> parts;  // every file the order list names, the shell included
  std::string html;
};

// Fills `text` into the shell's empty element `open` + "\n" + `close`, before its closing tag.
void fill_slot(std::string& shell, const std::string& open, const std::string& close, const std::string& text,
               const std::string& shell_name) {
  const std::size_t at = shell.find(open + "\n" + close);
  if (at == std::string::npos) die(shell_name + " must hold the empty element " + open + " on a line of its own");
  shell.insert(at + open.size() + 1, text);
}

Page assemble_page(const fs::path& web_dir) {
  Page page;
  std::istringstream list(read_file(web_dir / kPageOrder));
  for (std::string line; std::getline(list, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty()) continue;
    if (line.find('/') != std::string::npos || line.front() == '.') {
      die(std::string(kPageOrder) + ": " + line + " is not a file of the page folder");
    }
    if (std::find(page.parts.begin(), page.parts.end(), line) != page.parts.end()) {
      die(std::string(kPageOrder) + " names " + line + " twice");
    }
    page.parts.push_back(line);
  }
  if (page.parts.empty() || !page.parts.front().ends_with(".html")) {
    die(std::string(kPageOrder) + " must begin with the page's .html shell");
  }
  page.shell = page.parts.front();
  std::string styles, scripts;
  for (std::size_t i = 1; i < page.parts.size(); ++i) {
    const std::string& name = page.parts[i];
    const std::string text = read_file(web_dir / name);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) die(name + " is not UTF-8");
    if (text.empty() || text.back() != '\n') die(name + " must end with a line feed");
    if (name.ends_with(".css")) {
      if (lower(text).find("</style") != std::string::npos) die(name + " must not hold </style");
      styles += inline_fonts(text, web_dir, name);
    } else if (name.ends_with(".js")) {
      if (lower(text).find("</script") != std::string::npos) die(name + " must not hold </script");
      scripts += text;
    } else {
      die(std::string(kPageOrder) + ": " + name + " is neither a style (.css) nor a script (.js)");
    }
  }
  page.html = read_file(web_dir / page.shell);
  if (count_of(lower(page.html), "<style") != 1 || count_of(lower(page.html), "<script") != 1) {
    die(page.shell + " must hold exactly one style and one script element");
  }
  fill_slot(page.html, "<style nonce=\"__TARNWICK_STYLE_NONCE__\">", "</style>", styles, page.shell);
  fill_slot(page.html, "<script>", "</script>", scripts, page.shell);
  return page;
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
  if (argc == 3 && std::string_view(argv[1]) == "--assemble-page") {
    const Page page = assemble_page(argv[2]);
    std::cout << page.html;
    std::cout.flush();
    return std::cout ? 0 : 1;
  }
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
  for (const char* need : {"--config", "--web-dir", "--name", "--prefix", "--out-dir", "--out-xml", "--out-cpp"}) {
    if (!opt.count(need)) die(std::string("missing ") + need);
  }
  const fs::path config_path = opt["--config"];
  const fs::path config_dir = config_path.parent_path();
  const fs::path web_dir = opt["--web-dir"];
  const fs::path out_dir = fs::absolute(opt["--out-dir"]);
  const std::string name = opt["--name"], prefix = opt["--prefix"];

  simdjson::dom::parser parser;
  simdjson::padded_string json_text(read_file(config_path));
  auto parsed = parser.parse(json_text);
  if (parsed.error()) die("config is not valid JSON: " + std::string(simdjson::error_message(parsed.error())));
  simdjson::dom::element cfg = parsed.value();

  // The assets, keyed by "/" + their name: the assembled page in place of the files it is made of,
  // and every other regular file of the page folder.
  std::optional<Page> page;
  if (fs::exists(web_dir / kPageOrder)) page = assemble_page(web_dir);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(web_dir)) {
    const std::string f = entry.path().filename().string();
    if (!entry.is_regular_file()) continue;
    if (page && (f == kPageOrder || std::find(page->parts.begin(), page->parts.end(), f) != page->parts.end())) continue;
    files.push_back(f);
  }
  if (page) files.push_back(page->shell);
  std::sort(files.begin(), files.end());
  if (files.empty()) die("the page folder " + web_dir.string() + " is empty");
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) die("cannot create " + out_dir.string() + ": " + ec.message());
  for (const auto& f : files) {
    write_if_changed(out_dir / f, page && f == page->shell ? page->html : read_file(web_dir / f));
  }

  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\""
      << xml_escape(prefix) << "\">\n";
  for (const auto& f : files) {
    xml << "    <file alias=\"" << xml_escape(f) << "\" compressed=\"true\">"
        << xml_escape((out_dir / f).string()) << "</file>\n";
  }
  xml << "  </gresource>\n</gresources>\n";
  write_if_changed(opt["--out-xml"], xml.str());

  // Script hashes of every page.
  std::map<std::string, std::vector<std::string>> hashes;
  for (const auto& f : files) {
    if (f.size() < 5 || f.substr(f.size() - 5) != ".html") continue;
    const std::string key = "/" + f;
    fs::path source = out_dir / f;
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
