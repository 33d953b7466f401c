/* Exits at once: built static and dynamic, it shows what starting any program costs here and
 * what the dynamic loader adds to that. */
int main(void) {
    return 0;
}
