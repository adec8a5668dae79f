#pragma once
#include <Python.h>
#include "low/bottom.hpp"
