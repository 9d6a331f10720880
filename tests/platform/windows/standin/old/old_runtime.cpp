// A runtime too old for the program: the loader reports its version (from the resource
// beside this file) and the program must refuse to go on before it asks for anything else.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool, int, PCWSTR, void*, void*) {
  return E_NOTIMPL;
}
