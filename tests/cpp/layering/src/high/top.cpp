#include "low/bottom.hpp"
#include "pyside/py.hpp"
#include <Python.h>
#include "top.hpp"
