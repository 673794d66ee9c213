// lum_fota_sim_fixture: test firmwares and packages on the command line.
//
//   lum_fota_sim_fixture firmware old DIR          the old firmware of the tests
//   lum_fota_sim_fixture firmware new DIR          the new one
//   lum_fota_sim_fixture package --old OLD --new NEW -o PACKAGE
//                                                  the package between two firmware
//                                                  directories (the interface of
//                                                  lum_fota_pack create)
#include <cstdio>
#include <string>

#include "sim_firmware.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: lum_fota_sim_fixture firmware old|new DIR\n"
               "       lum_fota_sim_fixture package --old OLD --new NEW -o PACKAGE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "firmware") {
    const std::string which = argv[2];
    lumtest::Firmware old_fw;
    lumtest::Firmware new_fw;
    simtest::sim_firmwares(&old_fw, &new_fw);
    if (which == "old") {
      lumtest::write_firmware_dir(old_fw, argv[3]);
    } else if (which == "new") {
      lumtest::write_firmware_dir(new_fw, argv[3]);
    } else {
      return usage();
    }
    return 0;
  }
  if (argc == 8 && std::string(argv[1]) == "package") {
    std::string old_dir;
    std::string new_dir;
    std::string out;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string o = argv[i];
      if (o == "--old") {
        old_dir = argv[i + 1];
      } else if (o == "--new") {
        new_dir = argv[i + 1];
      } else if (o == "-o") {
        out = argv[i + 1];
      } else {
        return usage();
      }
    }
    if (old_dir.empty() || new_dir.empty() || out.empty()) return usage();
    std::string error;
    if (!simtest::build_package_file(old_dir, new_dir, out, &error)) {
      std::fprintf(stderr, "lum_fota_sim_fixture: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
