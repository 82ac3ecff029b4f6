// The artifact block of the network class: save writes the network through a staging file and a rename with the
// interpreter lock released; load reads it back owned or memory-mapped, under the verify and mapping policies.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../artifact/artifact.h"
#include "args.h"
#include "entry.h"
#include "network.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

// The one parameter, "path", is required, so a call without it fails in binding before the network
// is borrowed.
constexpr const char* kSaveParams[] = {"path"};
const Signature kSave{"TransportNetwork.save()", kSaveParams, 1};
constexpr const char* kSaveDoc =
    "save($self, path)\n--\n\n"
    "Save the network as a reusable artifact: written to a staging file beside `path`, then renamed\n"
    "into place, so readers see the old file or the new one, never a partial one. Raises ValueError\n"
    "when the file cannot be written (the destination is then left as it was).";

// Binds the call, borrows the network shared and converts the path; only the write itself runs
// without the interpreter lock.
Ref save_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kSave, args, nargs, kwnames);
  SharedBorrow net(self);
  const auto path = a.get<std::string>(0);
  std::optional<StreetParts> streets;
  // The street arrays are exported with the lock still held; with no street network installed the
  // optional stays empty and save_network gets nullopt.
  if (net->streets) streets = export_street_arrays(*net->streets);
  // Declared outside the unlocked scope so the outcome can be turned into a ValueError after the
  // lock is taken back.
  Status<std::string> saved = Ok{};
  {
    NoGil unlocked;
    saved = save_network(*net, streets, path);
  }
  // Raised only after NoGil's scope has closed, so the Python error is set with the lock held.
  if (!saved) value_error(saved.error());
  return none();
}

// Only "path" is required; "mmap" defaults to "off" and "verify" to None.
constexpr const char* kLoadParams[] = {"path", "mmap", "verify"};
const Signature kLoad{"TransportNetwork.load()", kLoadParams, 1};
constexpr const char* kLoadDoc =
    "load(path, mmap=\"off\", verify=None)\n--\n\n"
    "Load a network saved with `save`. mmap=\"off\" reads the whole file; \"auto\" maps it read-only and\n"
    "uses the street arrays in place, falling back to reading when the file cannot be mapped (a pipe\n"
    "or a device never can); \"require\" maps it or fails. `verify` toggles the street-section\n"
    "checksum: on by default for owned loads, off by default for mapped loads. Raises ValueError for\n"
    "a file that cannot be read or is not an intact artifact. A mapped file must stay as it is while\n"
    "the network lives: `save` to its path is safe (a new file is renamed over it), but truncating or\n"
    "rewriting it in place ends the process with SIGBUS when a call next reads the streets.";

Ref load_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<3> a(kLoad, args, nargs, kwnames);
  const auto path = a.get<std::string>(0);
  const auto mmap = a.get_or<std::string>(1, "off");
  // Absent and None both give an empty Verify, which leaves the default to the load: on for owned
  // loads, off for mapped ones.
  const Verify verify = a.get_opt<bool>(2);
  // Checked after every argument has been converted, so a conversion TypeError for `verify` is
  // raised before a bad `mmap` value is reported.
  if (mmap != "off" && mmap != "auto" && mmap != "require")
    value_error("mmap must be 'off', 'auto', or 'require', not '" + mmap + "'");

  // The environment is consulted only when mapping is asked for.
  const bool mmap_disabled = mmap != "off" && mmap_disabled_by_env();  // read while the lock is held

  // On leaving the unlocked scope exactly one of `loaded` and `error` is set.
  std::optional<Network> loaded;
  std::string error;
  {
    NoGil unlocked;
    // Worked case: mmap="auto" on a pipe gets a non-Failed error from load_mapped, sets `owned`
    // and falls through to load_owned.
    bool owned = mmap == "off";
    if (!owned) {
      auto m = load_mapped(path, verify, mmap_disabled);
      if (m) {
        loaded.emplace(std::move(m).value());
      } else if (m.error().kind == MappedLoadError::Kind::Failed) {
        error = m.error().message;
      } else if (mmap == "require") {
        error = "'" + path + "' cannot be memory-mapped (" + m.error().message +
                ") and mmap='require' forbids the owned fallback";
      } else {
        owned = true;
      }
    }
    if (owned) {
      auto o = load_owned(path, verify);
      if (o) loaded.emplace(std::move(o).value());
      else error = o.error();
    }
  }
  if (!loaded) value_error(error);
  auto net = std::make_unique<PyNetwork>(std::move(*loaded));
  // The engine tables of a cached set whose date text names a day (others are only ever compared as text), over
  // the day view the load built for its checks.
  if (net->tbtr_time_transfers) {
    auto day = Date::parse(net->tbtr_time_transfers->date);
    // std::exchange hands the day view built during the load to the rebuild and leaves nullopt on
    // the network, so that view is not kept afterwards.
    if (day && day.value().previous_day()) rebuild_tbtr_tables(*net, std::exchange(net->loaded_tbtr_view, std::nullopt));
  }
  return create_transport_network_object(std::move(net));
}

Ref mapped_impl(PyObject* self) {
  SharedBorrow net(self);
  // False when no street network is installed; the && stops before mapped() is called.
  return boolean(net->streets && net->streets->mapped());
}

Ref streets_bytes_read_impl(PyObject* self) {
  SharedBorrow net(self);
  return integer(net->streets_bytes_read);
}

// Registers the block's methods and properties; load is static, which is why load_impl ignores its
// first parameter.
const RegisterBlock kArtifactBlock(
    {
        method("save", fastcall_entry<save_impl>, kSaveDoc),
        static_method("load", fastcall_entry<load_impl>, kLoadDoc),
    },
    {
        property("mapped", getter_entry<mapped_impl>,
                 "Whether the street arrays are memory-mapped views of the loaded artifact."),
        property("_streets_bytes_read", getter_entry<streets_bytes_read_impl>,
                 "The street-section bytes the load read, 0 for a lazy mapped load (internal)."),
    });

}  // namespace
}  // namespace pelmor::py
