# The program alone, linked fully static, in an empty image. Build the binary on the host first:
#   cmake --preset static && cmake --build --preset static
#   podman build -t rank-sync-server -f Containerfile build/static
# The build context is build/static, so only the program is sent to the builder.
FROM scratch
COPY rank-sync-server /rank-sync-server
# Any unprivileged user will do: the program reads no files and port 8085 needs no capability.
USER 65534:65534
EXPOSE 8085
ENTRYPOINT ["/rank-sync-server"]
