// Orvanta: the main program.
int main() { return 0; }
