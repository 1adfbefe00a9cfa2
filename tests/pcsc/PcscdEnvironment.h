// The private pcscd every test talks to, started before any test (PcscdEnvironment.cpp), and its readers.
#pragma once
#include "cardsim/PcscdFixture.h"
