#pragma once
#include <vector>
#include "high/top.hpp"
#include <Python.h>
