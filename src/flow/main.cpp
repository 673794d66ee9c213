#include "device.h"
#include "entry.h"

int main(int argc, char** argv) {
  // The host build refuses to run unless it is pointed at a simulated device.
  const int rc = device_start();
  if (rc != 0) return rc;
  return lum_fota_reco_main(argc, argv);
}
