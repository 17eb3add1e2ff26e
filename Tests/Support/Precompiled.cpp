// The program that the tests' precompiled headers are made for (see CMakeLists.txt): compiled as theirs are.

int main() { return 0; }
