// The service's own main, compiled under another name so that vantrel-timelapse can call it after
// putting its clock in place.
#define main VantrelMain
#include "service/Main.cpp"  // NOLINT(bugprone-suspicious-include)
