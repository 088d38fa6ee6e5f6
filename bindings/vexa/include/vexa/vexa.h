/*
 * The VEXA simulator host's driver-station interface, as a C API.
 *
 * The host holds the driver-station state that the simulated robot program sees. An extension
 * (a shared library loaded by the host) sets that state with the functions below and tells the
 * host when a consistent set of new values is ready with VEXA_NotifyDriverStationNewData.
 *
 * Thread safety: every function may be called from any thread, including threads that the
 * host did not create, and from several threads at once. Each call is applied atomically and
 * calls are observed in one global order.
 *
 * Flags are 32-bit integers: 0 is false, any other value is taken as 1.
 */
#ifndef VEXA_VEXA_H_
#define VEXA_VEXA_H_

#include <stdint.h>

#include "vexa/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Robot mode: autonomous when `autonomous` is 1. Teleoperated is neither autonomous nor test. */
void VEXA_SetDriverStationAutonomous(int32_t autonomous);

/* Robot mode: test when `test` is 1. */
void VEXA_SetDriverStationTest(int32_t test);

/* 1 when the robot is enabled. */
void VEXA_SetDriverStationEnabled(int32_t enabled);

/* 1 when the emergency stop is set. */
void VEXA_SetDriverStationEStop(int32_t estop);

/* 1 when a field management system is attached. */
void VEXA_SetDriverStationFmsAttached(int32_t fms_attached);

/* 1 when a driver station is attached. */
void VEXA_SetDriverStationDsAttached(int32_t ds_attached);

/*
 * The alliance station: 0, 1, 2 for red stations 1, 2, 3; 3, 4, 5 for blue stations 1, 2, 3.
 * A value outside 0 to 5 is kept as given; the host shows it as unknown.
 */
void VEXA_SetDriverStationAllianceStationId(int32_t station_id);

/* The match time, as the extension counts it (Telvane: milliseconds since enable). */
void VEXA_SetDriverStationMatchTime(double match_time);

/* New driver-station data is ready: wakes whatever waits for it. */
void VEXA_NotifyDriverStationNewData(void);

/*
 * The entry that every extension exports with C linkage. The host calls it once, after loading
 * the library, on a thread of its own. 0 means success; any other value is a failure that the
 * host reports with the extension's path.
 */
typedef int32_t (*VEXA_InitExtensionFn)(void);
#define VEXA_INIT_EXTENSION_SYMBOL "VEXA_InitExtension"

#ifdef __cplusplus
}
#endif

#endif /* VEXA_VEXA_H_ */
