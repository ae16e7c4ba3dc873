// nvram check: every record of both areas judged by the record rules; never writes.
#include "tools/nvram/command_support.h"

#include <iostream>
#include "tools/nvram/check.h"
#include "tools/nvram/gpnv.h"

namespace nvram_tool {

namespace {

const char kCheckHelp[] = R"(usage: nvram check IMAGE [layout options]

Walks every record of both areas with the driver's record rules and reports, with image offsets:
  damaged     bytes that fail the record rules, broken chain links, duplicate live heads,
              names without terminator, GUID indices into erased slots
  unfinished  writes that stopped early: a record without its signature or flags, a data-only
              record that no chain links to, non-erased bytes behind the last record
and which area a boot would load; then it boots the driver read-only to confirm. The defaults
images held in StdDefaults and MfgDefaults are walked too. On a whole-chip image of 16 MiB or
more the board's GPNV area (see nvram gpnv) is walked as well, for damage, unfinished writes
(records whose State is neither live nor dead, which the driver never counts; bytes after the
free position that are not erased, for which the driver counts the area as full), live records
out of step with the protected board variables, and a stored collection marker VelkGpnvGarbage
(a compaction of the area did not finish; the driver mirrors the protected variables again at
its next start). The image is never written.
Exit status 1 when the area that would be loaded has damage or unfinished writes, or none can be
loaded, or the GPNV area has damage or unfinished writes (a stored collection marker among them)
or is not in step with the protected variables.
)";

// Both names are padded to ten characters, so the offsets behind them line up.
const char *KindName(Finding::Kind kind) { return kind == Finding::Kind::Damaged ? "damaged   " : "unfinished"; }

// Prints a walk and, two spaces deeper, the walks of the defaults images inside it. Returns the
// findings of all of them: 2 in the store and 1 in a defaults image give 3. For the loaded area
// this sum decides the exit status.
size_t PrintWalk(const StoreWalk &walk, const std::string &indent) {
  std::cout << indent << Count(walk.records, "record") << ": " << Count(walk.liveVariables, "variable") << ", "
            << walk.deletedVariables << " deleted, " << Count(walk.supersededValues, "superseded value")
            << "; records end at " << Hex(walk.base + walk.recordsEnd) << ", "
            << Count(static_cast<uint64_t>(walk.guidCount), "GUID table slot") << " in use, "
            << Figure(walk.freeBytes) << " bytes erased between the records and the GUID table\n";
  size_t problems = walk.findings.size();
  for (const Finding &f : walk.findings) {
    std::cout << indent << KindName(f.kind) << " " << Hex(f.offset) << "  " << f.text << "\n";
  }
  for (const StoreWalk &inner : walk.defaults) {
    std::cout << indent << inner.label << " at " << Hex(inner.base) << ":\n";
    problems += PrintWalk(inner, indent + "  ");
  }
  return problems;
}

// The GPNV area of a whole-chip image that the driver keeps: damage, unfinished writes, live
// records out of step with the protected variables the read-only boot reads, and a collection
// marker left by a compaction that did not finish. Returns the problems. The area is read from
// the image's bytes and the variables from a boot of the store set-up alone, which does not run
// the driver entry's recovery of an unfinished compaction: both are what the image holds, not
// what a recovery (in the session's copy of the flash) would leave.
size_t CheckGpnv(const OpenedImage &img, DriverSession &session) {
  const GpnvArea area = ReadGpnvArea(img.bytes, img.layout);
  // Neither an absent area (offset 0) nor one the driver does not keep counts as a problem.
  if (area.offset == 0) return 0;
  std::cout << "GPNV area at " << Hex(area.offset) << ": ";
  if (!area.unused.empty()) {
    std::cout << "not kept by the driver, " << area.unused << "\n";
    return 0;
  }
  std::cout << Count(area.records.size(), "record") << ", free position " << Hex(area.free) << "\n";
  for (const std::string &d : area.damage) std::cout << "  damaged    " << d << "\n";
  for (const std::string &u : area.unfinished) std::cout << "  unfinished " << u << "\n";
  const std::vector<std::string> outOfStep = GpnvOutOfStep(area, session);
  for (const std::string &o : outOfStep) std::cout << "  not in step " << o << "\n";
  const bool marker = GpnvMarkerStored(session);
  if (marker) std::cout << "  unfinished " << kGpnvMarkerLine << "\n";
  // The marker counts as one problem: one damage entry, two records out of step and a stored
  // marker give 4.
  return area.damage.size() + area.unfinished.size() + outOfStep.size() + (marker ? 1 : 0);
}

// Reports on the areas first, then on the choice a boot would make, then confirms it with a
// read-only driver session, and settles the exit status last. Findings in an area that is not
// loaded are printed but do not count, apart from records behind a damaged header.
int Check(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram check IMAGE");
  OpenedImage img = OpenImage(args, ImageUse::kRead, false);
  std::cout << "image " << img.path.string() << ": " << Hex(img.bytes.size()) << " bytes; " << img.layout.Describe()
            << "\n";
  const LoadChoice &choice = img.areas.choice;
  // Null when no area is valid. Otherwise it points at an area held in img.areas, which is why the
  // loop can compare addresses; img must stay in place while these pointers are used.
  const AreaProbe *loadedArea = img.areas.Loaded();
  size_t loadedProblems = 0;
  const AreaProbe *damagedHeader = nullptr;  // an area whose records no boot sees
  std::vector<const AreaProbe *> areas = {&img.areas.main};
  if (img.areas.backup) areas.push_back(&*img.areas.backup);
  for (const AreaProbe *area : areas) {
    const bool loaded = loadedArea == area;
    std::cout << area->label << " area at " << Hex(area->offset) << ": " << DescribeState(*area);
    // A headerEnd of 0 stands for a header that is not valid. Such an area is not walked, as
    // WalkArea relies on the header for the first record; record signatures found in it are the
    // sign of variables out of reach.
    if (area->headerEnd == 0) {
      std::cout << "\n";
      if (area->DamagedHeaderWithRecords()) {
        // Remembered past the loop: it changes the load message and makes the result fail even
        // when the loaded area has no problems.
        damagedHeader = area;
        std::cout << "  damaged    " << Hex(area->offset) << "  the header is not valid, but the area holds "
                  << Count(area->recordSignatures, "record signature") << " from "
                  << Hex(area->offset + area->firstRecordSignature)
                  << ": variables that no boot loads while the header is damaged\n";
      }
      continue;
    }
    std::cout << ", records from " << Hex(area->offset + area->FirstRecordOffset())
              << (loaded ? "  [would be loaded]" : "  [not loaded]") << "\n";
    StoreWalk walk = WalkArea(img.bytes, *area);
    size_t problems = PrintWalk(walk, "  ");
    if (loaded) loadedProblems = problems;
  }

  // A valid area with the wrong length is still shown as chosen, but no driver session is started
  // for it. A failed set-up below clears this as well.
  bool loadable = loadedArea != nullptr && !choice.lengthMismatch;
  if (loadedArea == nullptr) {
    std::cout << "load: no valid area; a boot with flash writes formats the main area empty (every variable is "
                 "lost), a read-only boot fails\n";
  } else {
    std::cout << "load: the " << loadedArea->label << " area";
    if (choice.adopt) std::cout << ", adopted and marked in use by the next boot with flash writes";
    if (damagedHeader != nullptr) {
      std::cout << " (" << StateMeaning(loadedArea->state) << "), chosen only because the " << damagedHeader->label
                << " area's header is damaged: its variables may be out of date, and writes go into it";
    }
    if (choice.lengthMismatch) {
      std::cout << "; but its FvLength " << Hex(loadedArea->fvLength) << " differs from the area size "
                << Hex(img.layout.areaSize) << ", so the load fails";
    }
    std::cout << "\n";
  }
  size_t gpnvProblems = 0;
  if (loadable) {
    // The store set-up alone, not the image entry: it reads what the image holds and acts on
    // nothing (the entry would make an unfinished GPNV compaction good before the check saw it).
    DriverSession session(img.bytes, img.layout, false, img.defaults, DriverSession::Start::kStoreSetUp);
    // The set-up can still refuse an image whose headers looked loadable; the result is then the
    // same as with no loadable area.
    if (EFI_ERROR(session.SetupStatus())) {
      std::cout << "driver: read-only boot failed: " << StatusName(session.SetupStatus()) << "\n";
      loadable = false;
    } else {
      EFI_STATUS status = EFI_SUCCESS;
      const size_t count = session.ListVariables(&status).size();
      std::cout << "driver: read-only boot loads " << AreaName(img.layout, session.ActiveAreaOffset())
                << " and enumerates " << Count(count, "variable");
      if (EFI_ERROR(status)) std::cout << " (enumeration stopped: " << StatusName(status) << ")";
      std::cout << "\n";
      // Needs the session, so the GPNV area is checked only after a successful set-up.
      gpnvProblems = CheckGpnv(img, session);
    }
  }
  // The first result that holds ends the command. The lack of a loadable area comes before
  // everything else, since the problem counts then say nothing about what a boot would see.
  if (!loadable) {
    std::cout << "result: no area can be loaded\n";
    return kExitFailed;
  }
  // Fails even with 0 problems in the loaded area, because the variables behind the damaged header
  // are out of reach.
  if (damagedHeader != nullptr) {
    std::cout << "result: the " << damagedHeader->label << " area holds records behind a damaged header; "
              << Count(loadedProblems, "problem") << " in the area that is loaded\n";
    return kExitFailed;
  }
  // GPNV problems are named here when the loaded area has none. With problems in both, the last
  // line reports those of the loaded area, and the GPNV ones stand in the listing above.
  if (loadedProblems == 0 && gpnvProblems != 0) {
    std::cout << "result: " << Count(gpnvProblems, "problem") << " in the GPNV area\n";
    return kExitFailed;
  }
  // Both counts are 0 here, as a GPNV problem has already returned.
  if (loadedProblems == 0) {
    std::cout << "result: clean\n";
    return kExitOk;
  }
  std::cout << "result: " << Count(loadedProblems, "problem") << " in the area that is loaded\n";
  return kExitFailed;
}

}  // namespace

// The option list is empty; the layout options named in the help are not declared here.
Command CheckCommand() {
  return {"check", "check IMAGE", "walk every record of both areas and report damage; never writes", kCheckHelp, {},
          Check};
}

}  // namespace nvram_tool
