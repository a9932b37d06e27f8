/*
 * Ends a share's mount with the agent call matching its mount kind.
 */
#include "pages/share_mount.h"

#include "agent/agent_client.h"

void UnmountShare(const std::string& shareId) {
  if (kp::Agent().MountInfo(shareId).kind == 2)
    kp::Agent().UnmountUNC(shareId);
  else
    kp::Agent().Unmount(shareId);
}
