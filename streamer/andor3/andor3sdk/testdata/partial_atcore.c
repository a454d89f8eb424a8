/* Exports only the first two functions of the camera library. */
int AT_InitialiseLibrary(void) { return 0; }
int AT_FinaliseLibrary(void) { return 0; }
