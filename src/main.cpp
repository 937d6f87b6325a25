// Program entry; start-up and shutdown order are built on top of this.
int main() { return 0; }
