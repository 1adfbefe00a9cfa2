// The shared module itself carries no code of its own: its entry points live
// in the subsystem libraries linked into it whole (see the top CMakeLists).
