# Stand-ins for the console scripts of the mailing lists (the console runs
# them from mgcon/bin/ with their values in MGCON_ variables).
set(MGCON_LIST_SCRIPTS mgcon_ssh_list-init mgcon_ssh_mltranadd mgcon_ssh_mltrandel
    mgcon_ssh_helpmsg mgcon_ssh_mlgrant)
foreach(s ${MGCON_LIST_SCRIPTS})
  install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/${s} DESTINATION opt/valmora/mail/mgcon/bin
          COMPONENT mgcon)
endforeach()
