/*
 * Turns the arguments of imgc into Options, or into an error text for the first problem found, and
 * holds the help text. ParseFlags walks the arguments once: options and paths may be mixed until
 * "--", after which everything is a path. ValueOf shares the loop's index with it and moves it on
 * when an option's value is the next argument. Rules that tie options to each other or to the
 * paths are mostly checked after the loop, so they hold in whatever order the arguments come.
 */
#include "cmd/imgc/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "app/client/size.h"

namespace cmd::imgc {
namespace {

// "--name=value" → value; "--name value" → the next argument (advancing `i`).
std::expected<std::string, std::string> ValueOf(std::string_view arg, std::string_view name,
                                                std::span<const std::string> args, std::size_t& i) {
  // The caller cuts name from the front of arg, so an '=' can only stand right at name.size(): for
  // "--size=800x600" that is arg[6]. An empty value after it is returned as such, and the caller
  // decides whether to accept it.
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    return std::string(arg.substr(name.size() + 1));
  }
  // Only the end of the arguments counts as a missing value. The next argument is taken whatever
  // it looks like: "-o --json" names a folder "--json".
  if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
  return args[++i];
}

// The option that names a mode.
std::string_view ModeOption(Mode mode) {
  switch (mode) {
    case Mode::kHistory:
      return "--history";
    case Mode::kRestore:
      return "--restore";
    case Mode::kForget:
      return "--forget";
    // Compressing is the default and has no option of its own, so it falls through to the empty
    // text. ParseFlags asks only after it has seen another mode.
    case Mode::kCompress:
      break;
  }
  return "";
}

}  // namespace

std::expected<Options, std::string> ParseFlags(std::span<const std::string> args) {
  Options options;
  // Remembers that --size was given, so the check after the loop works whether --target-size comes
  // before or after it.
  bool size_given = false;
  // The first compression option given, which a history mode refuses.
  std::string compress_option;
  // Keeps the first name only, so the error names the option that came first. Each branch for a
  // compression option must call this, or the history modes would silently accept that option.
  auto compressing = [&](std::string_view name) {
    if (compress_option.empty()) compress_option = name;
  };
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument count as paths too. After "--" a file named "-x.png" can be
    // given.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      options.paths.emplace_back(arg);
      continue;
    }
    // The option's name: the text before '=' for long options.
    const std::string_view name = arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg;
    // Captures i by reference: when ValueOf takes the next argument, the loop then skips it
    // instead of reading it again as an option or a path.
    auto value = [&]() { return ValueOf(arg, name, args, i); };
    if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--history" || arg == "--restore" || arg == "--forget") {
      // The branch compares arg, not name, so "--history=x" ends as an unknown option. The paths
      // for a mode are the ordinary path arguments.
      const Mode mode = arg == "--history"   ? Mode::kHistory
                        : arg == "--restore" ? Mode::kRestore
                                             : Mode::kForget;
      // kCompress here means that no mode was given yet. Repeating the same mode is harmless; only
      // two different ones are refused.
      if (options.mode != Mode::kCompress && options.mode != mode) {
        return std::unexpected(fmt::format("{} and {} cannot be combined: give one of them",
                                           ModeOption(options.mode), arg));
      }
      options.mode = mode;
    } else if (name == "-o" || name == "--output") {
      // Short options are not cut at '=', so "-o=DIR" never gets here and ends as an unknown
      // option. "-o DIR" and "--output=DIR" both work.
      auto dir = value();
      if (!dir) return std::unexpected(dir.error());
      if (dir->empty()) return std::unexpected(fmt::format("{} needs a folder", name));
      options.output_dir = *dir;
      compressing(name);
    } else if (arg == "--webp" || arg == "--webp=lossy") {
      // Whole arguments are compared, so any other value, such as "--webp=best", ends as an
      // unknown option. Of several --webp options the last one sets the format.
      options.format = "webp_lossy";
      compressing("--webp");
    } else if (arg == "--webp=lossless") {
      options.format = "webp_lossless";
      compressing("--webp");
    } else if (name == "--target-size") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto bytes = app::client::ParseSize(*text);
      if (!bytes) {
        return std::unexpected(fmt::format(
            "--target-size takes a size such as 200k, 1.5M or 50000, not \"{}\"", *text));
      }
      options.target_size = *bytes;
      compressing(name);
    } else if (name == "--size") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto dimensions = app::client::ParseDimensions(*text);
      if (!dimensions) {
        return std::unexpected(fmt::format("--size takes WxH such as 800x600, not \"{}\"", *text));
      }
      // Assigns width and height together from the one parsed result, so neither is set when the
      // text is refused.
      std::tie(options.target_width, options.target_height) = *dimensions;
      size_given = true;
      compressing(name);
    } else if (arg == "--sync") {
      options.sync = true;
      compressing(arg);
    } else if (arg == "--json") {
      options.json = true;
    } else if (name == "--connect") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // Wider than the 16-bit port, so 70000 parses and is caught by the range check instead of
      // being cut down by the cast.
      unsigned port = 0;
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
      // from_chars stops at the first character it cannot use, so "80a" parses as 80 and only the
      // end check refuses it. An empty text or a minus sign sets the error.
      if (error != std::errc() || end != text->data() + text->size() || port == 0 || port > 65535) {
        return std::unexpected(
            fmt::format("--connect takes a port from 1 to 65535, not \"{}\"", *text));
      }
      options.connect_port = static_cast<std::uint16_t>(port);
    } else if (name == "--core" || name == "--bin-dir" || name == "--cache-dir") {
      // The three options share one branch: the conditional below yields the chosen member itself,
      // and the assignment writes to it.
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(fmt::format("{} needs a path", name));
      (name == "--core"      ? options.core_path
       : name == "--bin-dir" ? options.bin_dir
                             : options.cache_dir) = *text;
    } else {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  // Help passes over the checks below, so it needs no paths. It does not hide an error found in
  // the loop: "--help --bogus" still fails.
  if (options.help) return options;
  if (options.mode != Mode::kCompress) {
    const std::string_view mode = ModeOption(options.mode);
    // For "--restore --sync a.png" the text says that --restore takes no compression options such
    // as --sync. Options like --json and --connect are not recorded and stay allowed.
    if (!compress_option.empty()) {
      return std::unexpected(fmt::format("{} takes no compression options such as {}", mode,
                                         compress_option));
    }
    // Without paths --history lists everything, while restoring and forgetting change what is kept
    // and so need their targets named.
    if (options.mode != Mode::kHistory && options.paths.empty()) {
      return std::unexpected(fmt::format("{} needs the files or folders to act on", mode));
    }
    // The rules below concern compression only, so a history mode must return before the check
    // that demands paths.
    return options;
  }
  if (options.paths.empty()) return std::unexpected("no files or folders given");
  // A target size of 0 counts as none given.
  if (size_given && options.target_size == 0) {
    return std::unexpected("--size works only together with --target-size");
  }
  // An empty format means that no --webp option was given.
  if (options.sync && !options.format.empty()) {
    return std::unexpected("--sync keeps the format: it cannot be combined with --webp");
  }
  return options;
}

// The text is written by hand, apart from ParseFlags, so a new or changed option must be entered
// in both. The raw literal ends at the first closing parenthesis directly followed by a double
// quote, so the text must not contain that pair.
std::string UsageText() {
  return R"(Usage: imgc [options] PATH...
       imgc --history [PATH...] | --restore PATH... | --forget PATH...

Compresses the PNG, JPEG and GIF images among the files and folders given (folders are searched
through), then prints a table of the sizes before and after. It starts the compression service
`core` from its own folder, or uses one that already runs (--connect).

By default each image is replaced in place by its smaller version and the original is kept in
the cache folder; at the end, on a terminal, imgc offers to put originals back, and any later run
can (--restore). An image whose result would not be smaller is left as it is. The results keep
the images' dates.

Options:
  -o, --output DIR       write the results into DIR; the originals stay untouched
      --webp             convert to lossy WebP (NAME.webp); --webp=lossless for lossless WebP
      --target-size SIZE aim at SIZE bytes per image: 200k, 1.5M, .5M, 50000 (k = 1024 bytes)
      --size WxH         with --target-size: also scale the image down to fit WxH pixels
      --sync             compress one image at a time, wait for each; in place without a backup
      --json             print only a JSON result on stdout (for scripts)
      --connect PORT     use the service already listening on 127.0.0.1:PORT
      --core PATH        the service executable (default: core beside imgc)
      --bin-dir DIR      the encoders folder (default: encoders beside imgc)
      --cache-dir DIR    the service's folder for backups and its journal
                         (default: ${XDG_CACHE_HOME:-~/.cache}/image-compress-core/imgc)
  -h, --help             show this text

The service keeps a history of the images it replaced in place, with their originals, in its
cache folder; any later run can put them back:
  imgc --history [PATH...]  list what the history holds under the paths (all when none): date,
                            file, size before and after, state
  imgc --restore PATH...    put back the originals of the images under the paths, as they were
                            before the service first replaced them; a file changed since is
                            left as it is and its original stays kept
  imgc --forget PATH...     delete the kept originals of the images under the paths (the images
                            stay as they are) and say how much space that freed
Each also takes --json, --connect, --core, --bin-dir and --cache-dir.

Exit status: 0 when every image was compressed or was already as small as it gets, 1 when any
failed, 2 for a usage error, 130 when stopped with Ctrl-C. With --restore: 0 when every original
found was put back (or none was found), 1 when any file was refused or failed.
)";
}

}  // namespace cmd::imgc
