/*
 * Checks the command line and removes from the environment the variables that could make Qt or the
 * libraries below it load code from a chosen folder. AnswerInformationalArgument has to be asked
 * before RefuseArguments, which refuses --help and --version like any other argument. The
 * environment must be cut down before a library reads it, because removing a variable later does
 * not undo what was loaded.
 */
#include "manager/panel/launch_guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/program_version.h"

extern char** environ;

namespace trova {
namespace {

constexpr char kUsageLine[] = "uso: trovapanel [--help | --version]\n";
constexpr char kUsage[] =
    "uso: trovapanel [--help | --version]\n"
    "  (sem argumento)  abre o Gerenciador da Integração; sem direitos de administrador,\n"
    "                   oferece reiniciá-lo como administrador (pkexec)\n"
    "  --help           esta ajuda\n"
    "  --version        a versão do programa\n"
    "Nenhum outro argumento é aceito.\n";

// Qt variables that pick one of the system's own plugins by name or set
// sizes; none of them names a folder.
constexpr std::string_view kKeptQtVariables[] = {
    "QT_QPA_PLATFORM",
    "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS",
    "QT_ENABLE_HIGHDPI_SCALING",
    "QT_SCALE_FACTOR_ROUNDING_POLICY",
    "QT_FONT_DPI",
    "QT_ACCESSIBILITY",
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
};

// Variables of the libraries below Qt that load modules from a folder.
constexpr std::string_view kDroppedVariables[] = {
    "GTK_MODULES",    "GTK3_MODULES",         "GTK_PATH",
    "GTK_EXE_PREFIX", "GTK_IM_MODULE_FILE",   "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR", "GDK_PIXBUF_MODULEDIR", "GDK_PIXBUF_MODULE_FILE",
};

template <size_t N>
bool IsOneOf(std::string_view name, const std::string_view (&list)[N]) {
  for (std::string_view entry : list) {
    if (name == entry) return true;
  }
  return false;
}

// QT_ names go unless listed as kept, so an unknown one is dropped; outside QT_ and QML, only
// listed names go. QT_PLUGIN_PATH and QML2_IMPORT_PATH are dropped, QT_FONT_DPI and PATH stay.
bool IsDropped(std::string_view name) {
  if (name.starts_with("QT_")) return !IsOneOf(name, kKeptQtVariables);
  return name.starts_with("QML") || IsOneOf(name, kDroppedVariables);
}

}  // namespace

bool AnswerInformationalArgument(int argc, char** argv) {
  // Exactly one argument is answered; "--help --version" gives false and prints nothing.
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs(VersionLine("trovapanel").c_str(), stdout);
    return true;
  }
  return false;
}

bool RefuseArguments(int argc, char** argv) {
  if (argc <= 1) return false;
  std::fprintf(stderr,
               "trovapanel: argumento não aceito: %s (o Gerenciador não recebe argumentos)\n%s",
               argv[1], kUsageLine);
  return true;
}

void DropCodeLoadingEnvironment() {
  // Names first: unsetenv changes environ under the loop.
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is taken whole as the name, since find then gives npos. The view points
    // into environ, so the list keeps copies.
    const std::string_view name = text.substr(0, text.find('='));
    if (IsDropped(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

}  // namespace trova
