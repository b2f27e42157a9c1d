// A library that stands where libcurl is looked for but is not it: the launcher finds none of curl's
// functions in it, as with a broken or foreign library of that name on the player's machine.
extern "C" int ulvenard_not_curl() {
    return 0;
}
