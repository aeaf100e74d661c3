// Placeholder until the block dump lands.
int main() { return 0; }
