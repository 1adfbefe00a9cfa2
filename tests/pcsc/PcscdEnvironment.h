// The private pcscd every test of the program talks to, started before any
// test runs (PcscdEnvironment.cpp), and the vpcd readers tests plug
// simulated cards into.
#pragma once

#include "cardsim/PcscdFixture.h"
