// The reference for the engine's start: a trivial C++ program that prints a version line
// through the standard library's streams, linked the default way, and does nothing else.
#include <iostream>

int main() { std::cout << "bare 1.0\n"; }
