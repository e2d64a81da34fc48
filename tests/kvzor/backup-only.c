/* A bridge library without the restore entry point. */
int kvzor_qx4_backupdb(const char* alias, const char* instance, const char* user, const char* password,
                       void* result) {
    (void)alias;
    (void)instance;
    (void)user;
    (void)password;
    (void)result;
    return 0;
}
