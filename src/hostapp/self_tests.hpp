#pragma once
// The command-line diagnoses that end the process with an exit status.
namespace nimbrel::hostapp {

// "--identity-check": 0 when the copy can hold a capture grant, else 1.
int runIdentityCheck();
// "--capture-self-test": 0 pass, 1 capture error, 2 no display, 3 no image, 4 time-out.
int runCaptureSelfTest();
// "--pointer-self-test": always 0; the file tells what moved.
int runPointerSelfTest();

}  // namespace nimbrel::hostapp
