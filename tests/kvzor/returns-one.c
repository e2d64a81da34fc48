/* A bridge library whose entry points fail without filling the record. */
int kvzor_qx4_backupdb(const char* alias, const char* instance, const char* user, const char* password,
                       void* result) {
    (void)alias;
    (void)instance;
    (void)user;
    (void)password;
    (void)result;
    /* A nonzero return with `result` untouched: the caller learns of the failure from this value
       alone. */
    return 1;
}

/* The restore takes three more arguments than the backup and ignores them the same way. */
int kvzor_qx4_restoredb(const char* alias, const char* instance, const char* user, const char* password,
                        const char* timestamp, const char* stop, int rollforward, void* result) {
    (void)alias;
    (void)instance;
    (void)user;
    (void)password;
    (void)timestamp;
    (void)stop;
    (void)rollforward;
    (void)result;
    /* As in the backup above, nothing is written through `result`. */
    return 1;
}
