# The program alone, linked fully static, in an empty image, started by a small static init.
# packaging/build-image.sh builds it: the static program (cmake --preset static), then a build
# context, build/image, holding only this image's three files, then the image:
#   bash packaging/build-image.sh [TAG]        (TAG defaults to rank-sync-server)
# tini-static and its copyright file come from Debian's tini package.
FROM scratch
# The program keeps SIGTERM's default action, which the kernel never applies to the first process
# of a PID namespace. tini runs first instead: it starts the program as its child, passes each
# signal on to it, reaps it and exits with its status (143 after SIGTERM), in any runtime and
# without the runtime's own init.
COPY tini-static /tini
COPY tini-copyright /usr/share/doc/tini/copyright
COPY rank-sync-server /rank-sync-server
# Any unprivileged user will do: the program reads no files and port 8085 needs no capability.
USER 65534:65534
EXPOSE 8085
ENTRYPOINT ["/tini", "--", "/rank-sync-server"]
