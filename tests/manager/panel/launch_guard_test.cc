// The dialog runs as root, so nothing its caller names may make it load
// code: no argument reaches Qt (or pkexec), and as root the environment
// variables through which Qt would load plugins from elsewhere are dropped.
// The proof uses a real plugin that marks its loading (marker_plugin/),
// offered by argument and by environment to the real program.
#include "manager/panel/launch_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/command_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace trova::testkit {
namespace {

// A caller's folder with the marker plugin in it, as Qt looks for plugins
// (platforms/ below a plugin path), and a file the plugin marks when loaded.
struct PluginFolder {
  TempDir dir;
  std::string platforms = dir / "platforms";
  std::string marker = dir / "marks/loaded";

  PluginFolder() {
    std::filesystem::create_directories(platforms);
    std::filesystem::create_directories(dir / "marks");
    std::filesystem::copy_file(TROVA_TEST_MARKER_PLUGIN_PATH, platforms + "/libmarker.so");
    // Readable by an unprivileged caller, and the mark writable by it.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(platforms.c_str(), 0755);
    ::chmod((dir / "marks").c_str(), 0777);
  }
  bool Loaded() const { return std::filesystem::exists(marker); }
  void Forget() const { std::filesystem::remove(marker); }
};

ProcessResult RunPanel(const std::vector<std::string>& args, const Env& extraEnv,
                       const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(TROVAPANEL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = extraEnv;
  // An empty base folder: a run that got past Qt's start would stop at the
  // missing deployment file, never at a dialog waiting for a person.
  options.limit = std::chrono::seconds(30);
  return RunProcess(argv, options);
}

TEST(LaunchGuard, ArgumentsAreRefusedBeforeQtSeesThem) {
  PluginFolder plugin;
  const std::vector<std::vector<std::string>> cases = {
      {"-platformpluginpath", plugin.platforms, "-platform", "marker"},
      {"-platform", "marker"},
      {"-plugin", "marker"},
      {"-style", "fusion"},
      {"qualquer"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    plugin.Forget();
    const ProcessResult r = RunPanel(
        args, {{"QT_QPA_PLATFORM", "offscreen"}, {"TROVA_TEST_PLUGIN_MARKER", plugin.marker}});
    EXPECT_EQ(r.exitCode, kPanelExitUsage);
    EXPECT_NE(r.err.find("trovapanel: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(args.front()), std::string::npos) << r.err;
    EXPECT_FALSE(plugin.Loaded());
  }
}

// A lone --help or --version is answered before Qt exists: with a platform
// that would load the caller's plugin (unprivileged) or fail to start at all
// (root), the program prints, ends with 0 and loads nothing; no launcher is
// written and nothing asks to restart as root. Anything beside them, or any
// other argument, is refused as before.
TEST(LaunchGuard, HelpAndVersionAloneAnswerWithoutQt) {
  PluginFolder plugin;
  TempDir home;
  RunOptions options;
  options.env = {{"QT_QPA_PLATFORM", "marker"},
                 {"QT_PLUGIN_PATH", plugin.dir.path()},
                 {"TROVA_TEST_PLUGIN_MARKER", plugin.marker},
                 {"HOME", home.path()},
                 {"XDG_CONFIG_HOME", home / "config"},
                 {"TROVA_BASE_DIR", home / "base"}};
  const std::string usageLine = "uso: trovapanel [--help | --version]\n";
  const std::vector<CommandLineCase> cases = {
      {{"--help"}, 0, usageLine, ""},
      {{"--version"}, 0, ExpectedVersionLine("trovapanel"), ""},
      {{"--help", "--version"}, kPanelExitUsage, "", "trovapanel: argumento não aceito: --help"},
      {{"--version", "-platform", "marker"},
       kPanelExitUsage,
       "",
       "trovapanel: argumento não aceito: --version (o Gerenciador não recebe argumentos)\n" +
           usageLine},
      {{"-help"}, kPanelExitUsage, "", "trovapanel: argumento não aceito: -help"},
      {{"--Version"}, kPanelExitUsage, "", "trovapanel: argumento não aceito: --Version"},
      {{"-v"}, kPanelExitUsage, "", "trovapanel: argumento não aceito: -v"},
  };
  ExpectCommandLines(TROVAPANEL_PATH, cases, options, [&] {
    EXPECT_FALSE(plugin.Loaded());
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  });
}

TEST(LaunchGuard, RootIgnoresPluginFoldersFromTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root drops Qt's variables";
  PluginFolder plugin;
  const std::vector<Env> cases = {
      {{"QT_QPA_PLATFORM_PLUGIN_PATH", plugin.platforms}},
      {{"QT_PLUGIN_PATH", plugin.dir.path()}},
  };
  for (Env env : cases) {
    SCOPED_TRACE(env.begin()->first);
    plugin.Forget();
    env["QT_QPA_PLATFORM"] = "marker";
    env["QT_DEBUG_PLUGINS"] = "1";
    env["TROVA_TEST_PLUGIN_MARKER"] = plugin.marker;
    const ProcessResult r = RunPanel({}, env);
    // Qt finds no platform of that name among the system's plugins and
    // gives up; what matters is that it never loaded the caller's.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(plugin.Loaded()) << r.err;
  }
}

// The same environment in an unprivileged run does load the plugin: the
// proof above would otherwise show nothing.
TEST(LaunchGuard, TheMarkerPluginIsLoadableWhereNothingIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  PluginFolder plugin;
  const ProcessResult r =
      RunPanel({},
               {{"QT_PLUGIN_PATH", plugin.dir.path()},
                {"QT_QPA_PLATFORM", "marker"},
                {"TROVA_TEST_PLUGIN_MARKER", plugin.marker}},
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (r.err.find("Permission denied") != std::string::npos) {
    GTEST_SKIP() << "the program cannot be reached by nobody here: " << r.err;
  }
  EXPECT_TRUE(plugin.Loaded()) << r.err;
}

// Which variables a root run keeps: the choice of the system's own platform
// and scaling stay, everything that names code, styles or folders goes.
TEST(LaunchGuard, RootEnvironmentKeepsOnlyHarmlessQtVariables) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"QT_QPA_PLATFORM", true},
      {"QT_SCALE_FACTOR", true},
      {"QT_PLUGIN_PATH", false},
      {"QT_QPA_PLATFORM_PLUGIN_PATH", false},
      {"QT_QPA_PLATFORMTHEME", false},
      {"QT_QPA_GENERIC_PLUGINS", false},
      {"QT_STYLE_OVERRIDE", false},
      {"QT_DEBUG_PLUGINS", false},
      {"QT_LOGGING_CONF", false},
      {"QT_XCB_GL_INTEGRATION", false},
      {"QML2_IMPORT_PATH", false},
      {"GTK_MODULES", false},
      {"GIO_EXTRA_MODULES", false},
      {"HOME", true},
      {"DISPLAY", true},
  };
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const Case& c : cases) set.push_back(std::make_unique<ScopedEnv>(c.name, "x"));
  DropCodeLoadingEnvironment();
  for (const Case& c : cases) {
    EXPECT_EQ(std::getenv(c.name) != nullptr, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace trova::testkit
